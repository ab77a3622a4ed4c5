# Labels and time limits of the tests that gtest_discover_tests found. ctest
# reads this file after the lists of the three test binaries, so that it
# applies to whatever tests the binaries hold now.
#
# Every test carries the label of its binary: tool (the logic against the
# fake platform), platform (the real layer) or e2e (the built binary). A
# suite carries a label below when any of its tests needs it, which is also
# when those tests skip:
#   root        needs root (all of mount and other_user too)
#   mount       mounts a loop image, a tmpfs, an overlay or a FUSE server
#   other_user  runs a part of the test as the second user
#   slow        takes seconds per test; `ctest -LE slow` leaves it out
# Time limits are in seconds, a few times the longest test as measured on
# the plain build under -j8 and on the sanitizers' build that
# .ci/check-sanitize runs under -j15, whichever took longer. A suite that is
# not in the table has its binary's label and time limit.

# binary, limit for its tests.
set(_packwalk_binaries
    "tool|10"
    "platform|30"
    "e2e|30")

# binary, suite, time limit ("-" for the binary's), labels.
set(_packwalk_suites
    "platform|Compressed|-|root,mount"
    "platform|CopyOnXfs|-|root,mount"
    "platform|CopyRefuses|-|root"
    "platform|CopyReserve|-|root,mount,other_user"
    "platform|CopyTarget|-|root,mount"
    "platform|CopyTold|-|root,mount"
    "platform|Cuts|-|root,mount"
    "platform|EncryptedExt4|-|root,mount"
    "platform|EntryAttributesAsRoot|-|root,mount"
    "platform|EntryAttributesOnXfs|-|root,mount"
    "platform|FileMountRace|-|root,mount,other_user"
    "platform|InPlace|-|root,mount"
    "platform|LayoutOf|-|root,mount"
    "platform|LeaseTimesOut|-|root,slow"
    "platform|NotBetter|-|root,mount"
    "platform|ParkedMountRace|-|root,mount,other_user"
    "platform|PowerCut|-|root,mount,slow"
    "platform|ReadBack|-|root,mount"
    "platform|ResumeFile|-|root,mount"
    "platform|ResumeFileRefusal|-|root"
    "platform|RewriteKeeps|-|root,mount,slow"
    "platform|SwapBetweenSteps|-|root,other_user"
    "e2e|Descent|-|root,mount,slow"
    "e2e|FileSystems|-|root,mount"
    "e2e|GivenUpBlocks|-|root,mount"
    "e2e|Kill|180|root,mount,slow"
    "e2e|Layouts|-|root,mount"
    "e2e|LostOutput|-|root,mount"
    "e2e|NameNeverFree|-|root,other_user"
    "e2e|Resume|-|slow"
    "e2e|SymlinkSwap|-|root,mount,other_user"
    "e2e|UserMount|-|root,mount,other_user"
    "e2e|Writers|90|root,mount,other_user,slow"
    "e2e|XfsAllocation|-|root,mount")

# binary, suite, a setting of the machine that its tests change and put
# back: ctest runs no two tests that change the same one at once, lest one
# put back what the other set.
set(_packwalk_settings
    "platform|LeaseTimesOut|lease-break-time")

foreach(_row IN LISTS _packwalk_settings)
    string(REPLACE "|" ";" _row "${_row}")
    list(GET _row 0 _binary)
    list(GET _row 1 _suite)
    list(GET _row 2 _setting)
    set(_packwalk_${_binary}_${_suite}_setting "${_setting}")
endforeach()

foreach(_row IN LISTS _packwalk_suites)
    string(REPLACE "|" ";" _row "${_row}")
    list(GET _row 0 _binary)
    list(GET _row 1 _suite)
    list(GET _row 2 _limit)
    list(GET _row 3 _labels)
    string(REPLACE "," ";" _labels "${_labels}")
    set(_packwalk_${_binary}_${_suite}_limit "${_limit}")
    set(_packwalk_${_binary}_${_suite}_labels "${_labels}")
    set(_packwalk_${_binary}_${_suite}_seen FALSE)
    list(APPEND _packwalk_${_binary}_suites "${_suite}")
endforeach()

foreach(_row IN LISTS _packwalk_binaries)
    string(REPLACE "|" ";" _row "${_row}")
    list(GET _row 0 _binary)
    list(GET _row 1 _binary_limit)
    # Not built yet: its include file has added a test that says so.
    if(NOT DEFINED packwalk_${_binary}_tests_TESTS)
        continue()
    endif()
    foreach(_test IN LISTS packwalk_${_binary}_tests_TESTS)
        # "Prefix/Suite.Name/case  # GetParam() = ..." or "Suite.Name".
        string(REGEX MATCH "^([^/.]+/)?([^/.]+)\\." _ "${_test}")
        set(_suite "${CMAKE_MATCH_2}")
        set(_limit "${_binary_limit}")
        set(_labels "${_binary}")
        if(DEFINED _packwalk_${_binary}_${_suite}_labels)
            set(_packwalk_${_binary}_${_suite}_seen TRUE)
            list(APPEND _labels ${_packwalk_${_binary}_${_suite}_labels})
            if(NOT _packwalk_${_binary}_${_suite}_limit STREQUAL "-")
                set(_limit "${_packwalk_${_binary}_${_suite}_limit}")
            endif()
        endif()
        set_tests_properties("${_test}" PROPERTIES LABELS "${_labels}"
                             TIMEOUT "${_limit}")
        if(DEFINED _packwalk_${_binary}_${_suite}_setting)
            set_tests_properties("${_test}" PROPERTIES RESOURCE_LOCK
                                 "${_packwalk_${_binary}_${_suite}_setting}")
        endif()
    endforeach()
    # A suite renamed or gone leaves its row behind.
    foreach(_suite IN LISTS _packwalk_${_binary}_suites)
        if(NOT _packwalk_${_binary}_${_suite}_seen)
            message(WARNING "tests/labels.cmake: no suite ${_suite} in "
                            "packwalk_${_binary}_tests")
        endif()
    endforeach()
endforeach()
