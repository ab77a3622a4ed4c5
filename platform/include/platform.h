// The platform operations that packwalk's own logic calls, implemented on
// Linux. The calls keep the names and argument order that the tool's design
// uses; what each means on Linux is stated beside it.
//
// Every call that returns APIRET returns 0 on success and a nonzero code
// otherwise; the tool never decodes them. The layer keeps what made the
// last failed call fail (the system call and errno, or what it found), and
// console_cause shows it.
//
// Paths and directories. The tool names every file and directory by a path
// string that it composes from the directory it was given; below that
// directory any name may be swapped for a symlink or another file between
// two calls by the users who own it. So the layer never resolves such a
// path again from the working directory. open_named_directory opens the
// named directory once, at the start, following whatever symlinks its own
// text holds (the user's choice). From then on the directory part of every
// path (up to and including its last "/") is looked up among the
// directories the layer holds open by descriptor: the named one, those of
// open searches, and the subdirectories reached from them. What lies
// beyond the longest match is opened one name at a time from its parent's
// descriptor, never through a symlink, never onto another mount, and, for
// the name that the parent's listing handed out last, only if it still is
// the directory (device and inode) that the listing showed; otherwise the
// call fails as for a directory that vanished. Every file step then works
// relative to that descriptor. (A path that begins with no directory the
// layer knows is opened as written: the tool never passes one.)
#pragma once

#include <climits>
#include <cstdint>

using UCHAR = unsigned char;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using APIRET = ULONG;
using HDIR = ULONG;
using HKBD = USHORT;

/// A path buffer holds whatever the kernel accepts, terminator included.
constexpr ULONG CCHMAXPATH = PATH_MAX;

constexpr HDIR HDIR_CREATE = 0xFFFFFFFFu;
constexpr ULONG FIL_STANDARD = 1;
constexpr USHORT IO_WAIT = 0;
constexpr USHORT IO_NOWAIT = 1;

// Search attributes and attribute word bits.
constexpr ULONG FILE_NORMAL = 0x00;
constexpr ULONG FILE_READONLY = 0x01;
constexpr ULONG FILE_HIDDEN = 0x02;
constexpr ULONG FILE_SYSTEM = 0x04;
constexpr ULONG FILE_DIRECTORY = 0x10;
constexpr ULONG FILE_ARCHIVED = 0x20;
/// Our own, above the classic word's bits: a plain file that its file system
/// marks not to be defragmented (XFS: FS_XFLAG_NODEFRAG on the file or on its
/// directory, which passes it on to the files made in it). Never set on a
/// directory.
constexpr ULONG FILE_NODEFRAG = 0x00010000;

// Return codes. Any nonzero value means failure; these are the ones the
// layer produces, in the classic numbering.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_NOT_SAME_DEVICE = 17;
constexpr APIRET ERROR_NO_MORE_FILES = 18;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;
/// Another process holds a lock on the file.
constexpr APIRET ERROR_LOCK_VIOLATION = 33;
constexpr APIRET ERROR_NOT_SUPPORTED = 50;
constexpr APIRET ERROR_FILE_EXISTS = 80;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
constexpr APIRET ERROR_DIRECTORY = 267;
/// The file changed while it was copied, or the copy read back differs.
constexpr APIRET ERROR_CRC = 23;
/// Anything errno gives that has no closer match above.
constexpr APIRET ERROR_GEN_FAILURE = 31;
/// Our own, no failure: DosCopy made a complete copy, but it lies in more
/// extents than the original (or, asked DCPY_BETTER_ONLY, in no fewer),
/// which stays as it was; DosDelete of the copy removes it.
constexpr APIRET ERROR_NOT_BETTER = 0x8001;
/// Our own: DosMove found the copy under the file's name, as DosDelete gave
/// it, but could not flush the directory (the device failed): the file's
/// data is under its name, and nothing is under the temporary name.
constexpr APIRET ERROR_NOT_FLUSHED = 0x8002;

#pragma pack(push, 1)
/// One search entry at level FIL_STANDARD: 285 bytes. The tool reads only
/// attrFile and achName; the other fields are informational.
struct FILEFINDBUF3 {
    ULONG oNextEntryOffset;     ///< always 0: a search call delivers one entry
    std::uint64_t cbFile;       ///< size in bytes
    std::uint64_t cbFileAlloc;  ///< bytes allocated on disk
    ULONG reserved;
    ULONG attrFile;  ///< FILE_* bits computed from lstat when handed out
    UCHAR cchName;   ///< length of achName, or 255 when longer
    char achName[NAME_MAX + 1];  ///< NUL-terminated entry name
};
#pragma pack(pop)
static_assert(sizeof(FILEFINDBUF3) == 285, "FILEFINDBUF3 is 285 bytes");

/// One keystroke as KbdCharIn hands it out.
struct KBDKEYINFO {
    UCHAR chChar;    ///< character code; 0 for an extended key (arrow, F1...)
    UCHAR chScan;    ///< first byte after ESC of an extended key, else 0
    UCHAR fbStatus;  ///< KBDTRF_FINAL_CHAR_IN set when a keystroke came
    UCHAR reserved;
};
constexpr UCHAR KBDTRF_FINAL_CHAR_IN = 0x40;

// ---------------------------------------------------------------- searches

/// Opens a search of the directory named by `pattern` up to its last "/"
/// ("." when there is none; found as told at the top) for the names
/// matching the rest ("*" and "?"
/// as usual; a trailing ".*" also matches names without a dot). The
/// directory is read whole now and handed out in byte order of the names,
/// "." and ".." first. `attribute` FILE_NORMAL yields entries with neither
/// FILE_DIRECTORY, FILE_HIDDEN nor FILE_SYSTEM; FILE_DIRECTORY also yields
/// directories. `*phdir` must hold HDIR_CREATE and receives the handle.
/// Returns 0 with the first entry in `*buf` and a search open, or nonzero
/// with no entry and no search open (ERROR_NO_MORE_FILES when nothing
/// matched, ERROR_PATH_NOT_FOUND when the directory cannot be read).
APIRET DosFindFirst(const char *pattern, HDIR *phdir, ULONG attribute,
                    FILEFINDBUF3 *buf, ULONG cbBuf, ULONG *pcFileNames,
                    ULONG infoLevel);

/// Hands out the next entry of the snapshot that still exists, with its
/// attributes as they are now. Returns 0 with the entry in `*buf`, or
/// ERROR_NO_MORE_FILES when none is left (the search stays open until
/// DosFindClose). The search goes on in the directory it read, wherever
/// that has been moved since.
APIRET DosFindNext(HDIR hdir, FILEFINDBUF3 *buf, ULONG cbBuf,
                   ULONG *pcFileNames);

/// Ends a search. Returns ERROR_INVALID_HANDLE for a handle not open.
APIRET DosFindClose(HDIR hdir);

/// Whether searches report a name that begins with "." (other than "."
/// and "..") as FILE_HIDDEN, so that they pass it over: true at start;
/// false makes dotfiles and dot directories ordinary entries for every
/// search opened or continued from then on.
void set_dot_names_hidden(bool hidden);

// ------------------------------------------------------------ file changes
//
// A rewrite is DosCopy(file, temporary), DosDelete(file),
// DosMove(temporary, file), the last two with the fatal signals held
// (hold_fatal_signals). The three calls make one swap: each acts only on
// the files of the swap that DosCopy began, and the file's name is never
// missing while they run, where the file system allows.
//
// - DosCopy leaves a complete copy under the temporary name and keeps the
//   original open under a read lease and an exclusive flock, so that
//   nobody can write or lock it until it is gone (a writer waits, and then
//   finds the original), and the copy open, so that both are told apart
//   from any other file by device and inode. Until DosDelete succeeds the
//   copy is disposable: a fatal signal removes it, from the moment it
//   exists.
// - DosDelete(file) acts only on the file that DosCopy copied, while its
//   name still holds it (device and inode) and it is unchanged, still
//   leased (the lease asked right before the swap and right after it, so
//   that one the kernel revoked after lease-break-time counts as broken)
//   and locked by nobody else. Where the file system can swap two names in
//   one step (RENAME_EXCHANGE), the copy takes the file's name then, the
//   original, now under the temporary name, is checked once more and
//   removed, and a writer or a lock that came for the original in the
//   meantime makes the two go back and the delete fail. Elsewhere the copy
//   is renamed over the original's name, which replaces it in one step.
//   Either way the name is never missing, after success the original is
//   gone, the copy holds the only data and bears the name, and no signal
//   removes it any more.
// - DosDelete(temporary) after a failed DosDelete(file) removes the copy
//   that DosCopy made, and nothing else.
// - DosMove(temporary, file) then finds the copy under the file's name,
//   and flushes the directory when verification is on; it acts only on
//   that copy.
// - Any other DosDelete or DosMove is refused with ERROR_ACCESS_DENIED.
//
// That is the way of names. Where the file system can give a file other
// blocks while it stays the same inode, the calls keep their contracts as
// the tool sees them, but the original is never replaced: the copy is a
// donor of blocks, made without a name (the temporary name is only checked
// to be free), DosDelete gives the original the donor's layout ("the
// original is gone" is its old layout), and DosMove lets the donor, which
// holds the old blocks, go. The original keeps its inode, times, links,
// locks and open descriptors, so that a writer that comes at any moment
// writes into the file that keeps the name; a writer is not refused, since
// the kernel guards the change of layout against it. Which way a file
// takes, and why (swap/inode_swap.h tells the guarantees of each):
// - ext4, a file mapped by extents: EXT4_IOC_MOVE_EXT, where the kernel
//   moves the data itself; the donor is only allocated.
// - XFS with reflink, btrfs: FIDEDUPERANGE, which shares the donor's
//   extents only where the bytes are the same; needs no lease.
// - XFS without reflink: XFS_IOC_SWAPEXT, which swaps the data forks only
//   if the original's times are those it had when it was copied under its
//   lease, where a change always shows in the times (the way of names
//   elsewhere); with reflink too, for a file whose lease can be had and holds
//   to the swap (with no hints of the allocator of its own, and where a
//   change always shows in the times), the dedupe otherwise.
//   (XFS_IOC_EXCHANGE_RANGE wants a file system made with the exchange feature,
//   which this kernel's mkfs.xfs cannot make.)
// - Anything else (tmpfs, overlayfs, FUSE, NFS, an ext4 that refuses
//   moves): the way of names.
//
// The hold of the fatal signals around DosDelete and DosMove keeps a
// signal from ending the process between them; one that comes then takes
// effect at the release.

/// Copies the plain file `source` to the new name `target` so that the
/// copy differs from the source in nothing but its layout on disk: data
/// written afresh, owner, mode, extended attributes, inode flags, the
/// allocation hints and project ID of FS_IOC_FSGETXATTR and times carried.
/// `options` must be 0: an existing target is never replaced or followed.
/// Refuses a source that another process has open for writing, holds a
/// lock on (flock, POSIX or OFD) or that changes while it is copied, one
/// that is no longer the file its directory's listing handed out under that
/// name, and one that a copy cannot be or must not be made of: immutable,
/// append-only, protected by fs-verity, encrypted otherwise than its copy
/// would be, of another project quota than its directory passes on (no
/// copy could take its name), or marked not to be defragmented (as
/// FILE_NODEFRAG tells). Where the original keeps its inode (see above),
/// a writer is not refused and the copy is the donor that DosDelete takes
/// the layout from. Fails before anything is written when the copy would
/// not fit in the space that the file system leaves to users who are not
/// root. With verification on, the copy is flushed and read back from the
/// device before success is reported (on ext4, the original is read now and
/// read back after the move), and meanwhile the file that the listing of
/// the source's directory hands out next is read ahead. Returns 0 when the
/// complete copy exists under `target` (or, unnamed, as its donor);
/// ERROR_NOT_BETTER when it does but lies in more extents than the
/// original (adjacent ones merged), or in no fewer where `options` is
/// DCPY_BETTER_ONLY (below), which only DosDelete of the copy may then
/// remove; otherwise nonzero, and nothing that this call created remains.
/// Ends the swap of an earlier call.
APIRET DosCopy(const char *source, const char *target, ULONG options);

/// Our own option of DosCopy: a copy that lies no better than the original
/// (in as many extents, read through in as many runs) is not better either
/// (ERROR_NOT_BETTER), as the defragmenters of ext4 and XFS leave a file
/// whose copy came out no better; on ext4 that is known before a byte of
/// data is written. Any other option is refused (ERROR_INVALID_PARAMETER).
constexpr ULONG DCPY_BETTER_ONLY = 0x8000;

/// Removes the file `path` as the swap above says: the original that
/// DosCopy copied, or, after a failed delete of it, the copy. Returns 0
/// when that file is gone from the path.
APIRET DosDelete(const char *path);

/// Ends the swap above: the copy that DosCopy made (`oldPath`) bears the
/// name of the file it is a copy of (`newPath`) once DosDelete succeeded.
/// With verification on, the directory is flushed. Returns 0 when the copy
/// bears the new name. Ends the swap.
APIRET DosMove(const char *oldPath, const char *newPath);

/// Turns verification of writes on (1) or off (0) for this process.
APIRET DosSetVerify(ULONG flag);

// ------------------------------------------------------------------ layout

/// How a file lies on the disk, as query_layout tells it.
struct file_layout {
    bool known;   ///< its file system keeps a map of it (tmpfs keeps none);
                  ///< without one, only `bytes` is told
    bool shared;  ///< some of its extents are shared with another file: a
                  ///< reflink copy, a snapshot, deduplicated data
    /// The runs it lies in: its extents within its size, those that follow
    /// each other both in the file and on the disk counted as one (as
    /// DosCopy judges its copies).
    unsigned long long extents;
    /// The fewest that its file system gives a file of its size and holes,
    /// never more than `extents`: each stretch of data between holes needs
    /// one run for every longest run the file system makes or part of it
    /// (ext4: 32768 blocks; XFS: 2^21 - 1 blocks, and never beyond an
    /// allocation group; btrfs: 128 MiB, compressed 128 KiB; elsewhere one
    /// run however long). A file kept with the metadata is at its best.
    unsigned long long best;
    unsigned long long bytes;  ///< its size
};

/// Tells how the plain file `path` (found as told at the top), while its
/// name holds what its directory's listing handed out last under that
/// name, lies on the disk, and changes nothing: the file is opened without
/// its access time and never onto a mount, no lease or lock is taken, and
/// its dirty pages are not written back (space still to be allocated shows
/// as the file system has it planned). Returns 0 with `*layout` filled, or
/// nonzero when the name no longer holds that file, the file cannot be
/// opened or its map fails.
APIRET query_layout(const char *path, file_layout *layout);

/// The extents of the original and of its copy, counted as query_layout
/// counts them, that the last DosCopy that made a whole copy judged (it
/// returned 0 or ERROR_NOT_BETTER). False when either could not be
/// counted (no map) or no such copy was made.
bool last_copy_extents(unsigned long long *original, unsigned long long *copy);

// ---------------------------------------------------------------- keyboard

/// Takes at most one keystroke from the controlling terminal. With
/// IO_NOWAIT it never waits: when no key is waiting, when there is no
/// controlling terminal, when the process is not in the terminal's
/// foreground group, or when standard output is a pipe (a pager may read
/// the terminal), fbStatus comes back without KBDTRF_FINAL_CHAR_IN.
/// A lone ESC is chChar 27; an arrow or function key sequence is one
/// keystroke with chChar 0. The first call that reads puts the terminal
/// into non-canonical mode without echo, with nothing else changed; the
/// saved mode is restored at exit, on a fatal signal and on Ctrl-Z. With
/// output into a pipe the terminal is never read or changed. Returns 0;
/// IO_WAIT, a wait for a key, is not offered: ERROR_NOT_SUPPORTED.
APIRET KbdCharIn(KBDKEYINFO *key, USHORT wait, HKBD hkbd);

// ------------------------------------------------- signals around a swap

/// Holds back SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE until the
/// matching release, so that the steps between them are not cut apart by
/// a signal. Nests.
void hold_fatal_signals();

/// Lets held-back signals take effect (a pending one ends the process now).
void release_fatal_signals();

// ------------------------------------------------------------------ console

/// Writes `text` to standard output unchanged.
void console_text(const char *text);

/// Writes a path to standard output; toward a terminal what the user's
/// locale cannot print (controls, DEL, bytes that are no character of it)
/// and the backslash are shown as \xHH, so a file name cannot drive the
/// terminal, and everything else as itself. Toward a file or pipe the
/// bytes go out unchanged.
void console_path(const char *path);

/// Ends a print: everything printed so far is written out before this
/// returns, toward a terminal, a file or a pipe alike. Returns 0 while
/// standard output has taken all of it; from the first write to it that
/// failed on, nonzero at every call.
APIRET console_flush();

/// Ends standard output, for the end of the process: writes out what is
/// left and closes it. Returns 0 when everything printed got out;
/// otherwise writes one line to standard error, `prefix`, "write error"
/// and the cause of the first write that failed ("packwalk: write error:
/// No space left on device"), and returns nonzero. Nothing may be printed
/// afterwards.
APIRET console_close(const char *prefix);

/// Writes `text` to standard error unchanged, after everything printed so
/// far to standard output, where both go to one screen.
void console_error_text(const char *text);

/// Writes a path to standard error as console_path writes it to standard
/// output: escaped when standard error is a terminal.
void console_error_path(const char *path);

/// Whether standard error is a terminal (a user watches it).
bool console_errors_to_terminal();

/// Writes one line to standard error: `prefix`, then the step of the last
/// platform call that failed, its path and the cause, such as "copy of
/// /home/a/log: another process has the file open for writing" or
/// "...: Operation not permitted (fchown)". Nothing when no call failed.
/// Toward a terminal the paths are shown escaped, as console_path does.
void console_cause(const char *prefix);

// ------------------------------------------------------------------ process

/// Milliseconds on a clock that only goes forward (CLOCK_MONOTONIC) from
/// a start of its own: the difference of two readings is the time that
/// passed between them.
unsigned long long clock_milliseconds();

/// Runs `body(argc, argv)` on a thread whose stack holds `bytes`, so that
/// the deepest descent does not depend on the process's stack limit, and
/// returns its result. The calling thread only waits, with every signal
/// held, so that signals reach the thread that runs `body` and are held
/// whenever it holds them (hold_fatal_signals): the process stays single-
/// threaded in effect (the layer's one thread besides, which only closes
/// files that are gone, holds every signal too). Returns -1 without
/// running `body` when no such thread can be had (the memory or address
/// space is not there).
int run_on_stack(unsigned long bytes, int (*body)(int, char **), int argc,
                 char **argv);

/// Opens the directory that DosFindFirst(pattern, ...) would read, as the
/// named directory of the run (see the top of this file), and raises the
/// limit of open files as far as the deepest descent needs and the system
/// allows. Returns 0 when it can be opened and read, nonzero otherwise.
APIRET open_named_directory(const char *pattern);

// -------------------------------------------------------------- resume file
//
// The resume file is the running user's own, outside the tree the run works
// on. Its directory is opened once, by resume_file_read, following whatever
// symlinks the text of its path holds (the user's choice, as for the named
// directory), and the calls below work in that directory by descriptor.

/// Opens the directory of the resume file `path` (all of it up to its last
/// "/", or "." when it has none) and reads the file into `buffer`, without
/// following a symlink at its last name and without opening anything there
/// but a plain file. Returns 0 with the `*length` bytes it holds;
/// ERROR_FILE_NOT_FOUND, kept as no failure, when the directory holds no
/// such name; ERROR_BUFFER_OVERFLOW, kept as no failure, when the file
/// holds more than `size` bytes; otherwise nonzero: the directory cannot
/// be opened, or the name holds a symlink, a directory or anything else
/// that is not a plain file, or a file of another owner than the running
/// user, or the file cannot be read. The directory stays open for the
/// calls below either way when it could be opened.
APIRET resume_file_read(const char *path, char *buffer, ULONG size,
                        ULONG *length);

/// Replaces the resume file that resume_file_read looked for with a file
/// of the running user, readable by that user alone, that holds the
/// `length` bytes of `text`: whole or not at all. It is written under a new
/// name in the file's directory, flushed, renamed over the file's name, and
/// the directory flushed, with the fatal signals held throughout. Returns
/// 0 when the name holds the new file; otherwise nonzero, the name holds
/// what it held, and no file that this call made is left.
APIRET resume_file_write(const char *text, ULONG length);

/// Removes the resume file that resume_file_read read, while its name still
/// holds a plain file of the running user with the very bytes it read
/// (whatever its inode: the run may have rewritten it), and flushes the
/// directory. Returns 0 when the name no longer holds such a file (there
/// was none, or something else is there now, which is left alone);
/// nonzero when it could not be looked at or removed.
APIRET resume_file_remove();
