// Each test of the layer starts as a new run would: what the layer learnt
// of the file systems an earlier test made, by device number, is forgotten,
// since a loop image made afresh may get the number of one unmounted before.
#include <gtest/gtest.h>

#include "test_hooks.h"

namespace {

class ForgetFileSystems : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        forget_file_systems();
    }
};

const bool LISTENER_ADDED = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ForgetFileSystems);
    return true;
}();

}  // namespace
