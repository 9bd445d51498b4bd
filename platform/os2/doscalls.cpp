// DOSCALLS over the host layer.
#include "platform/os2/doscalls.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <string_view>

#include "platform/host/entries/attributes.h"
#include "platform/host/core/causes.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/entries/handles.h"
#include "platform/host/searches/search.h"
#include "platform/host/process/system.h"

namespace os2 {

namespace {

// One search handle: the search it runs, if any, and where it stands. A
// search that has reached its end is dropped, while the handle stays
// open until it is closed.
struct Slot {
    // Null once the search has ended or failed; the handle itself may still be open.
    std::unique_ptr<host::DirSearch> search;
    // The position to hand to DirSearch::next for the entry that comes after the last one
    // delivered.
    std::uint32_t next = 0;
};

// The open search handles: a handle's slot is the one at its number, so
// that opening and closing one costs no memory once the walk has gone as
// deep once.
class SlotTable {
public:
    // The pointer holds until an open with a higher handle makes slots_ grow and move, so don't
    // keep it across one.
    Slot* find(HDIR handle) { return handle < open_.size() && open_[handle] ? &slots_[handle] : nullptr; }
    Slot& open(HDIR handle) {
        // Both vectors grow together, since find checks the length of open_ and then indexes
        // slots_. Opening handle 5 in an empty table makes each six long.
        if (handle >= slots_.size()) {
            slots_.resize(std::size_t{handle} + 1);
            open_.resize(std::size_t{handle} + 1, false);
        }
        // A slot that was already open keeps its old search; the caller must reset it.
        open_[handle] = true;
        return slots_[handle];
    }
    bool close(HDIR handle) {
        // Replacing the slot with an empty one destroys its search at once. The entry stays in the
        // vector for the next use of the number.
        Slot* slot = find(handle);
        if (slot == nullptr) return false;
        *slot = Slot{};
        open_[handle] = false;
        return true;
    }
    // The lowest handle from first on that isn't open.
    HDIR lowest_free(HDIR first) const {
        // A number past the end of open_ has not been used yet, so it counts as free: an empty
        // table answers first itself.
        std::size_t h = first;
        while (h < open_.size() && open_[h]) ++h;
        // kNewSearchHandle means "ask for a new handle" and can't be a handle itself, so reaching
        // it tells the caller that none is free.
        return static_cast<HDIR>(std::min<std::size_t>(h, kNewSearchHandle));
    }

private:
    std::vector<Slot> slots_;
    std::vector<bool> open_;
};

SlotTable& slots() {
    // Built on first use and kept for the life of the process, so the three search services work
    // on the same handles.
    static SlotTable table;
    return table;
}

// The lowest free handle from 2 on; 0 when all are taken.
HDIR free_handle() {
    // Starting at 2 keeps 0 as the failure value and leaves 1 to kSystemSearchHandle.
    HDIR h = slots().lowest_free(2);
    return h == kNewSearchHandle ? 0 : h;
}

// The record's fixed part, the name and its terminator, and the whole size
// where the caller's buffer reaches that far: it is only as long as it
// says.
template <typename Field>
void put(unsigned char* out, std::size_t offset, Field value) {
    // Copies as many bytes as Field has, so the value must already have the width of the record's
    // field; a wider one would run into the next field. memcpy also copes with the packed record's
    // unaligned offsets.
    std::memcpy(out + offset, &value, sizeof value);
}

USHORT fill(FindBuffer* buffer, USHORT length, const host::FoundEntry& e) {
    // Checked before the first byte is written, so a record that doesn't fit leaves the buffer as
    // it was. A 5-character name needs 23 + 5 + 1 = 29 bytes, far fewer than sizeof(FindBuffer),
    // which is why length counts and not the type's size.
    if (find_record_bytes(static_cast<unsigned>(e.name.size())) > length) return kBufferOverflow;
    // Field by field: the fixed part holds no byte that no field covers.
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    put(out, offsetof(FindBuffer, created_date), e.created.date);
    put(out, offsetof(FindBuffer, created_time), e.created.time);
    put(out, offsetof(FindBuffer, accessed_date), e.accessed.date);
    put(out, offsetof(FindBuffer, accessed_time), e.accessed.time);
    put(out, offsetof(FindBuffer, written_date), e.written.date);
    put(out, offsetof(FindBuffer, written_time), e.written.time);
    put(out, offsetof(FindBuffer, size), e.size);
    put(out, offsetof(FindBuffer, allocated), e.allocated);
    // The casts here and on the name's length set the width that put writes: two bytes at offset
    // 20, one at 22.
    put(out, offsetof(FindBuffer, attributes), static_cast<std::uint16_t>(e.attributes));
    put(out, offsetof(FindBuffer, name_length), static_cast<std::uint8_t>(e.name.size()));
    std::memcpy(out + offsetof(FindBuffer, name), e.name.data(), e.name.size());
    out[offsetof(FindBuffer, name) + e.name.size()] = '\0';
    // The field lies at a fixed offset, whatever the name's length: 279 + 8 = 287 bytes are
    // needed. A shorter buffer still gets its record, without this field.
    if (length >= offsetof(FindBuffer, whole_size) + sizeof e.whole_size)
        put(out, offsetof(FindBuffer, whole_size), e.whole_size);
    return kNoError;
}

// 1 is A; 0 the current drive.
int drive_index(USHORT drive) { return drive == 0 ? host::current_drive() : drive - 1; }

}  // namespace

// Starts a search and delivers its first entry in the same call. The slot receives the search only
// after the entry has been copied out, so a failure on the way leaves no half-started search
// behind.
USHORT DosFindFirst(const char* spec, HDIR* hdir, USHORT attributes, FindBuffer* buffer,
                    USHORT buffer_length, USHORT* count, ULONG /*reserved*/) {
    if (count == nullptr) return kInvalidParameter;
    // The count is both input and output. It is zeroed here so that each failure below reports no
    // records; a request for more than 1 still gets one.
    USHORT wanted = *count;
    *count = 0;
    if (hdir == nullptr) return kInvalidHandle;
    if (spec == nullptr || buffer == nullptr || wanted == 0) return kInvalidParameter;
    auto& table = slots();
    HDIR handle = *hdir;
    bool fresh = handle == kNewSearchHandle;
    if (fresh) {
        // A new handle is claimed here but stays unknown to the caller until the search has
        // succeeded.
        handle = free_handle();
        if (handle == 0) return kNoMoreSearchHandles;
    } else if (handle != kSystemSearchHandle && table.find(handle) == nullptr) {
        return kInvalidHandle;
    }
    Slot& slot = table.open(handle);
    slot.search.reset();  // a new search on an open handle replaces its old one
    slot.next = 0;

    // Undoes what this call did to the table: a new handle is closed again, while one that the
    // caller already had stays open without a search, so that DosFindNext on it gives
    // kNoMoreFiles.
    auto fail = [&](USHORT rc) {
        if (fresh) table.close(handle);
        else slot.search.reset();
        return rc;
    };
    auto started = host::DirSearch::start(spec, attributes);
    // The host's codes are returned as they are, so its numbers must agree with the error codes in
    // doscalls.h.
    if (!started.ok()) return fail(static_cast<USHORT>(host::code_of(started)));
    std::unique_ptr<host::DirSearch> search = started.take();
    host::FoundEntry entry;
    std::uint32_t next = 0;
    if (!search->next(next, entry)) return fail(kNoMoreFiles);
    // A first entry that doesn't fit ends the search, unlike in DosFindNext, and the caller has to
    // start again with a longer buffer.
    if (USHORT filled = fill(buffer, buffer_length, entry); filled != kNoError) return fail(filled);
    slot.search = std::move(search);
    slot.next = next;
    *count = 1;
    // Written on success alone; after a failure the caller's variable still holds kNewSearchHandle
    // and can be used to try again.
    if (fresh) *hdir = handle;
    return kNoError;
}

USHORT DosFindNext(HDIR hdir, FindBuffer* buffer, USHORT buffer_length, USHORT* count) {
    auto& table = slots();
    if (count == nullptr) return kInvalidParameter;
    USHORT wanted = *count;
    *count = 0;
    Slot* found = table.find(hdir);
    if (found == nullptr) return kInvalidHandle;
    if (buffer == nullptr || wanted == 0) return kInvalidParameter;
    Slot& slot = *found;
    // The search has already run to its end or a restart on this handle failed. The handle is
    // still valid, so the answer is kNoMoreFiles and not kInvalidHandle.
    if (!slot.search) return kNoMoreFiles;
    // The search advances this copy; the slot's own position moves on only after the record has
    // been delivered.
    std::uint32_t next = slot.next;
    host::FoundEntry entry;
    if (!slot.search->next(next, entry)) {
        // Frees the search early, without waiting for DosFindClose; later calls stop at the check
        // above.
        slot.search.reset();
        return kNoMoreFiles;
    }
    // An entry that doesn't fit stays next, for a call with a longer buffer.
    if (USHORT filled = fill(buffer, buffer_length, entry); filled != kNoError) return filled;
    slot.next = next;
    *count = 1;
    return kNoError;
}

USHORT DosFindClose(HDIR hdir) {
    // Closing a handle a second time finds no open slot and gives kInvalidHandle.
    return slots().close(hdir) ? kNoError : kInvalidHandle;
}

USHORT DosQCurDisk(USHORT* drive, ULONG* drive_map) {
    if (drive == nullptr || drive_map == nullptr) return kInvalidParameter;
    *drive = static_cast<USHORT>(host::current_drive() + 1);
    *drive_map = host::drive_bitmap();
    return kNoError;
}

USHORT DosQCurDir(USHORT drive, char* buffer, USHORT* length) {
    if (length == nullptr) return kInvalidParameter;
    int index = drive_index(drive);
    // The drive is checked first, so *length is left alone when there is no such drive.
    if (!host::drive_mapped(index)) return kInvalidDrive;
    std::string text = host::current_dir_text(index);
    // A null buffer is treated as one that is too small, so a caller can ask for the size alone.
    // For the text "OS2" the size comes back as 4, terminator included.
    if (text.size() + 1 > *length || buffer == nullptr) {
        std::size_t needed = text.size() + 1;
        *length = static_cast<USHORT>(needed > 0xFFFF ? 0xFFFF : needed);
        return kBufferOverflow;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return kNoError;
}

USHORT DosChDir(const char* path, ULONG /*reserved*/) {
    if (path == nullptr) return kInvalidParameter;
    return static_cast<USHORT>(host::code_of(host::change_dir(path)));
}

USHORT DosSelectDisk(USHORT drive) {
    // Zero means the current drive in the queries, but it is no drive to change to, and it would
    // become index -1 below.
    if (drive == 0) return kInvalidDrive;
    return static_cast<USHORT>(host::code_of(host::select_drive(drive - 1)));
}

USHORT DosQVerify(USHORT* verify) {
    if (verify == nullptr) return kInvalidParameter;
    *verify = host::verify_flag() ? 1 : 0;
    return kNoError;
}

USHORT DosSetVerify(USHORT verify) {
    if (verify > 1) return kInvalidParameter;
    host::set_verify_flag(verify == 1);
    return kNoError;
}

USHORT DosQFSInfo(USHORT drive, USHORT level, void* buffer, USHORT length) {
    if (level != 1) return kInvalidLevel;
    if (buffer == nullptr || length < sizeof(FsAllocation)) return kBufferOverflow;
    host::OrErrno<host::FsInfo> fs = host::fs_info(drive_index(drive));
    if (!fs.ok()) return static_cast<USHORT>(host::code_of(fs));
    const host::FsInfo& info = *fs;
    // The host's 64-bit unit counts are held at the largest 32-bit value instead of wrapping:
    // 5,000,000,000 units are reported as 4,294,967,295.
    auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v); };
    FsAllocation out{};
    out.file_system_id = info.fs_id;
    out.sectors_per_unit = info.sectors_per_unit;
    out.units = clamp(info.units);
    out.units_available = clamp(info.units_free);
    out.bytes_per_sector = static_cast<std::uint16_t>(info.bytes_per_sector);
    // Filled locally and copied as bytes, since the caller's buffer is a void pointer with no
    // promised alignment.
    std::memcpy(buffer, &out, sizeof out);
    return kNoError;
}

USHORT DosQFileMode(const char* path, USHORT* attributes, ULONG /*reserved*/) {
    if (path == nullptr || attributes == nullptr) return kInvalidParameter;
    // On failure *attributes becomes 0 and the code tells why; a 0 with kNoError is a file with no
    // bits set.
    host::OrErrno<unsigned> bits = host::get_attributes(path);
    *attributes = static_cast<USHORT>(bits.ok() ? *bits : 0);
    return static_cast<USHORT>(host::code_of(bits));
}



// ---- Files --------------------------------------------------------------

namespace {

struct FileSlot {
    // Numbers start at 3, past the standard handles.
    host::HandleTable table{3, kFileHandleLimit};
    // Handles opened with kWriteThrough.
    std::vector<bool> write_through = std::vector<bool>(kFileHandleLimit, false);
};

FileSlot& files() {
    // The file calls share this one object, so a handle from DosOpen is known to the others.
    static FileSlot f;
    return f;
}

// kOpenDasd is left out, so a mode with that bit is refused with kInvalidParameter.
constexpr USHORT kKnownModeBits = 0x0007 | 0x0070 | kNoInherit | kFailErrors | kWriteThrough;

// A date and time of a FileStatus, as a stamp to set: null for 0 and 0,
// which leaves the stamp as it is.
const host::DosStamp* stamp_to_set(std::uint16_t date, std::uint16_t time, host::DosStamp& out) {
    // The result points into out, so the caller must keep out alive for as long as it uses the
    // pointer.
    if (date == 0 && time == 0) return nullptr;
    out = host::DosStamp{date, time};
    return &out;
}

// The access and the sharing that an open mode asks for: kInvalidAccess
// for an access or a sharing the system doesn't have, kInvalidParameter
// for a bit it doesn't know.
USHORT decode_mode(USHORT open_mode, host::OpenRequest& request) {
    USHORT access = open_mode & 0x0007;
    USHORT sharing = open_mode & 0x0070;
    if (access > kAccessReadWrite || sharing == 0 || sharing > kDenyNone) return kInvalidAccess;
    if ((open_mode & ~kKnownModeBits) != 0) return kInvalidParameter;
    request.access = access == kAccessRead    ? host::Access::kRead
                     : access == kAccessWrite ? host::Access::kWrite
                                              : host::Access::kReadWrite;
    request.share = sharing == kDenyReadWrite || sharing == kDenyWrite ? host::Share::kDenyWriters : host::Share::kAny;
    return kNoError;
}

// What the open flags say to do when the file exists and when it doesn't:
// kInvalidParameter for flags the system doesn't have, none at all
// included.
USHORT decode_flags(USHORT open_flags, host::OpenRequest& request) {
    USHORT when_exists = open_flags & 0x000F;
    USHORT when_new = open_flags & 0x00F0;
    if ((open_flags & 0xFF00) != 0 || when_exists > kReplaceIfExists || when_new > kCreateIfNew || open_flags == 0)
        return kInvalidParameter;
    request.if_exists = when_exists == kOpenIfExists      ? host::IfExists::kOpen
                        : when_exists == kReplaceIfExists ? host::IfExists::kReplace
                                                          : host::IfExists::kFail;
    request.if_missing = when_new == kCreateIfNew ? host::IfMissing::kCreate : host::IfMissing::kFail;
    return kNoError;
}

// How an open that failed as why ends: kOpenFailed where the flags said
// to fail, for a file that exists or one that doesn't.
host::CallEnd open_failure(const host::Failure& why, const host::OpenRequest& request) {
    int rc = host::code_of(why);
    if (rc == host::kFileExists || (rc == host::kFileNotFound && request.if_missing == host::IfMissing::kFail))
        return kOpenFailed;
    return why;
}

// Gives a file that the open created or replaced its size. One that
// can't have it is let go: a file made, or one written under no name, is
// dropped; one emptied under its name is closed.
host::Status set_new_size(const char* name, const host::OpenResult& opened, ULONG size) {
    host::Status sized = host::set_file_size(opened.fd, size);
    if (sized) return sized;
    if (opened.opened == host::Opened::kCreated || host::has_no_name(opened.fd))
        (void)host::discard_file(name, opened.fd);
    else
        (void)host::close_file(opened.fd, true);
    return sized;
}

// What the open did, as DosOpen tells it.
USHORT action_of(host::Opened opened) {
    return opened == host::Opened::kCreated    ? kFileCreated
           : opened == host::Opened::kReplaced ? kFileReplaced
                                               : kFileExisted;
}

host::CallEnd open_call(const char* name, HFILE* file, USHORT* action, ULONG size, USHORT attribute, USHORT open_flags,
                 USHORT open_mode, ULONG reserved) {
    if (file == nullptr || action == nullptr) return kInvalidParameter;
    *file = kNoFileHandle;
    *action = 0;
    if (name == nullptr || reserved != 0) return kInvalidParameter;
    // A file made or replaced is written under no name until its close.
    FileSlot& f = files();
    host::OpenRequest request{};
    request.held = &f.table;
    if (USHORT rc = decode_mode(open_mode, request); rc != kNoError) return rc;
    if (USHORT rc = decode_flags(open_flags, request); rc != kNoError) return rc;
    if ((attribute & ~host::kArchive) != 0) return kInvalidParameter;
    if (request.if_exists == host::IfExists::kReplace && request.access == host::Access::kRead) return kInvalidAccess;

    // A file is made or emptied only when a handle is free for it.
    if (f.table.full()) return kTooManyOpenFiles;
    host::OrErrno<host::OpenResult> result = host::open_entry(name, request);
    if (!result.ok()) return open_failure(result.why(), request);
    const host::OpenResult& opened = *result;
    if (size != 0 && opened.opened != host::Opened::kExisted) {
        if (host::Status sized = set_new_size(name, opened, size); !sized) return sized;
    }
    // A handle is free: the open came after full() said so.
    unsigned handle =
        *f.table.add(host::OpenHandle{opened.fd, request.access, request.share, opened.dev, opened.ino});
    f.write_through[handle] = (open_mode & kWriteThrough) != 0;
    *file = static_cast<HFILE>(handle);
    *action = action_of(opened.opened);
    return kNoError;
}

host::CallEnd read_call(HFILE file, void* buffer, USHORT count, USHORT* bytes_read) {
    if (bytes_read == nullptr) return kInvalidParameter;
    *bytes_read = 0;
    host::OpenHandle* open = files().table.find(file);
    if (open == nullptr) return kInvalidHandle;
    if (open->access == host::Access::kWrite) return kAccessDenied;
    if (buffer == nullptr && count != 0) return kInvalidParameter;
    host::OrErrno<std::size_t> got = count == 0 ? std::size_t{0} : host::read_file(open->fd, buffer, count);
    *bytes_read = static_cast<USHORT>(*got);
    return got;
}

host::CallEnd write_call(HFILE file, const void* buffer, USHORT count, USHORT* bytes_written) {
    if (bytes_written == nullptr) return kInvalidParameter;
    *bytes_written = 0;
    host::OpenHandle* open = files().table.find(file);
    if (open == nullptr) return kInvalidHandle;
    if (open->access == host::Access::kRead) return kAccessDenied;
    if (buffer == nullptr && count != 0) return kInvalidParameter;
    std::size_t put = 0;
    host::Status wrote = count == 0 ? host::Status() : host::write_file(open->fd, buffer, count, put);
    *bytes_written = static_cast<USHORT>(put);
    if (wrote.ok() && put != 0 && files().write_through[file]) wrote = host::flush_file(open->fd);
    return wrote;
}

host::CallEnd close_call(HFILE file) {
    host::OpenHandle open;
    if (!files().table.take(file, open)) return kInvalidHandle;
    return host::close_file(open.fd, open.access != host::Access::kRead);
}

host::CallEnd query_info_call(HFILE file, USHORT level, void* buffer, USHORT length) {
    if (level != 1) return kInvalidLevel;
    host::OpenHandle* open = files().table.find(file);
    if (open == nullptr) return kInvalidHandle;
    if (buffer == nullptr || length < sizeof(FileStatus)) return kBufferOverflow;
    host::OrErrno<host::FileStatus> status = host::file_status(open->fd);
    if (!status.ok()) return status.why();
    const host::FileStatus& st = *status;
    FileStatus out{};
    out.created_date = st.created.date;
    out.created_time = st.created.time;
    out.accessed_date = st.accessed.date;
    out.accessed_time = st.accessed.time;
    out.written_date = st.written.date;
    out.written_time = st.written.time;
    out.size = static_cast<std::uint32_t>(st.size);
    out.allocated = static_cast<std::uint32_t>(st.allocated);
    out.attributes = static_cast<std::uint16_t>(st.attributes);
    std::memcpy(buffer, &out, sizeof out);
    return kNoError;
}

host::CallEnd set_info_call(HFILE file, USHORT level, const void* buffer, USHORT length) {
    if (level != 1) return kInvalidLevel;
    host::OpenHandle* open = files().table.find(file);
    if (open == nullptr) return kInvalidHandle;
    constexpr USHORT kStamps = offsetof(FileStatus, size);
    if (buffer == nullptr || length < kStamps) return kInvalidParameter;
    if (open->access == host::Access::kRead) return kAccessDenied;
    FileStatus in{};
    std::memcpy(&in, buffer, kStamps);
    host::DosStamp accessed, written, created;
    host::Status set = host::set_file_times(open->fd, stamp_to_set(in.accessed_date, in.accessed_time, accessed),
                                            stamp_to_set(in.written_date, in.written_time, written),
                                            stamp_to_set(in.created_date, in.created_time, created));
    return set;
}

host::CallEnd delete_call(const char* name, ULONG reserved) {
    if (name == nullptr || reserved != 0) return kInvalidParameter;
    return host::remove_file(name, &files().table);
}

// A file call keeps the cause of its failure for the program's messages
// (causes.h). A close or a delete may clean up after a failure, and
// leaves the cause that one left.
template <typename Call>
USHORT observed(host::CallKind kind, Call&& call) {
    return static_cast<USHORT>(host::observed_call(kind, call));
}

constexpr host::CallKind kNewWork = host::CallKind::kNewWork;
constexpr host::CallKind kCleanup = host::CallKind::kCleanup;

}  // namespace

USHORT DosOpen(const char* name, HFILE* file, USHORT* action, ULONG size, USHORT attribute, USHORT open_flags,
               USHORT open_mode, ULONG reserved) {
    // The checks and the work are in open_call; this wrapper adds the record of a failure's cause.
    return observed(kNewWork,
                    [&] { return open_call(name, file, action, size, attribute, open_flags, open_mode, reserved); });
}

USHORT DosRead(HFILE file, void* buffer, USHORT count, USHORT* bytes_read) {
    return observed(kNewWork, [&] { return read_call(file, buffer, count, bytes_read); });
}

USHORT DosWrite(HFILE file, const void* buffer, USHORT count, USHORT* bytes_written) {
    return observed(kNewWork, [&] { return write_call(file, buffer, count, bytes_written); });
}

// Setting a file's attributes keeps the cause of its failure as the file
// calls do.
USHORT DosSetFileMode(const char* path, USHORT attributes, ULONG /*reserved*/) {
    if (path == nullptr) return kInvalidParameter;
    return observed(kNewWork, [&] { return host::CallEnd(host::set_attributes(path, attributes)); });
}

USHORT DosClose(HFILE file) {
    return observed(kCleanup, [&] { return close_call(file); });
}

USHORT DosQFileInfo(HFILE file, USHORT level, void* buffer, USHORT length) {
    return observed(kNewWork, [&] { return query_info_call(file, level, buffer, length); });
}

USHORT DosSetFileInfo(HFILE file, USHORT level, const void* buffer, USHORT length) {
    return observed(kNewWork, [&] { return set_info_call(file, level, buffer, length); });
}

USHORT DosDelete(const char* name, ULONG reserved) {
    return observed(kCleanup, [&] { return delete_call(name, reserved); });
}

// ---- Memory ----------------------------------------------------------------

namespace {

// Selectors as the system's descriptor tables give them: the index of
// the descriptor, the local-table bit and privilege level 3.
SEL selector_of(unsigned index) { return static_cast<SEL>((index << 3) | 7); }

std::vector<std::unique_ptr<unsigned char[]>>& segments() {
    // Sized once and not resized afterwards, with one extra place so that an index can be used
    // directly. An empty pointer marks a free index.
    static std::vector<std::unique_ptr<unsigned char[]>> table(kSegmentLimit + 1);  // index 0 unused
    return table;
}

// The reverse of selector_of, with 0 for a selector that names no live segment: 0x0017 gives 2 if
// that segment exists, while 0x0010 fails for its low bits. The range check must come before the
// table is indexed.
unsigned index_of(SEL selector) {
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index == 0 || index > kSegmentLimit) return 0;
    return segments()[index] ? index : 0;
}

}  // namespace

USHORT DosAllocSeg(USHORT size, SEL* selector, USHORT flags) {
    if (selector == nullptr) return kInvalidParameter;
    *selector = 0;
    if ((flags & ~USHORT{0x0007}) != 0) return kInvalidParameter;
    auto& table = segments();
    // Takes the lowest free index, so a freed selector is soon given out again, and an old copy of
    // it would then name the new segment.
    for (unsigned index = 1; index <= kSegmentLimit; ++index) {
        if (table[index]) continue;
        std::size_t bytes = size == 0 ? 0x10000 : size;
        // The trailing parentheses zero the memory, and nothrow makes a shortage come back as
        // null, to be reported as a code and not thrown.
        table[index].reset(new (std::nothrow) unsigned char[bytes]());
        if (!table[index]) return kNotEnoughMemory;
        *selector = selector_of(index);
        return kNoError;
    }
    return kNotEnoughMemory;
}

USHORT DosFreeSeg(SEL selector) {
    unsigned index = index_of(selector);
    // Freeing a segment twice ends here, provided its index hasn't been given out again in
    // between.
    if (index == 0) return kAccessDenied;
    segments()[index].reset();
    return kNoError;
}

void* segment_address(SEL selector) {
    unsigned index = index_of(selector);
    // The address holds until DosFreeSeg frees the segment; other allocations don't move it.
    return index == 0 ? nullptr : segments()[index].get();
}

}  // namespace os2
