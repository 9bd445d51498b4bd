// Interrupt 21h over the host layer.
#include "platform/dos/int21.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/host/entries/attributes.h"
#include "platform/host/core/causes.h"
#include "platform/host/lookup/drives.h"
#include "platform/host/core/errors.h"
#include "platform/host/entries/fileops.h"
#include "platform/host/entries/handles.h"
#include "platform/host/searches/search.h"
#include "platform/host/process/system.h"

namespace dos {

namespace {

// ---- Searches ------------------------------------------------------------
//
// As on the real system, a search is described by the reserved bytes of
// the record it fills: find-next continues whatever search the current
// transfer area describes. The bytes hold
//
//   0..1   magic "Rx"
//   2..5   search id
//   6..9   index of the next entry in the listing
//   10     attribute mask
//   11..14 check word over the above, so that stray bytes name no search
//
// The listing of each live search is kept here by id. Programs never
// close searches, so a search is dropped when it ends, when a new search
// is started into a record that describes it, and, failing both, when too
// many are live (the one least recently used goes).

constexpr std::size_t kLiveLimit = 128;

struct Live {
    std::unique_ptr<host::DirSearch> search;
    std::uint64_t used = 0;
};

struct Searches {
    std::unordered_map<std::uint32_t, Live> live;
    std::uint32_t last_id = 0;
    std::uint64_t clock = 0;
};

Searches& searches() {
    static Searches s;
    return s;
}

struct SearchState {
    std::uint32_t id = 0;
    std::uint32_t next = 0;
    std::uint8_t mask = 0;
};

std::uint32_t check_word(const SearchState& s) {
    std::uint32_t h = 0x52784E45u;
    h = (h ^ s.id) * 0x9E3779B1u;
    h = (h ^ s.next) * 0x85EBCA77u;
    h = (h ^ s.mask) * 0xC2B2AE3Du;
    return h ^ (h >> 15);
}

void write_state(FindRecord* record, const SearchState& s) {
    std::uint8_t* r = record->reserved;
    std::memset(r, 0, sizeof record->reserved);
    r[0] = 'R';
    r[1] = 'x';
    std::memcpy(r + 2, &s.id, 4);
    std::memcpy(r + 6, &s.next, 4);
    r[10] = s.mask;
    std::uint32_t check = check_word(s);
    std::memcpy(r + 11, &check, 4);
}

void clear_state(FindRecord* record) { std::memset(record->reserved, 0, sizeof record->reserved); }

bool read_state(const FindRecord* record, SearchState& s) {
    const std::uint8_t* r = record->reserved;
    if (r[0] != 'R' || r[1] != 'x') return false;
    std::memcpy(&s.id, r + 2, 4);
    std::memcpy(&s.next, r + 6, 4);
    s.mask = r[10];
    std::uint32_t check = 0;
    std::memcpy(&check, r + 11, 4);
    return check == check_word(s) && s.id != 0;
}

void evict_if_full() {
    auto& live = searches().live;
    if (live.size() <= kLiveLimit) return;
    auto oldest = live.begin();
    for (auto it = live.begin(); it != live.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
    live.erase(oldest);
}

// The fields after the reserved bytes, the name and its terminator, and
// the whole size; the rest of the caller's record is left alone.
void fill(FindRecord* record, const host::FoundEntry& e) {
    auto* out = reinterpret_cast<unsigned char*>(record);
    std::uint8_t attributes = static_cast<std::uint8_t>(e.attributes);
    std::memcpy(out + offsetof(FindRecord, attributes), &attributes, 1);
    std::memcpy(out + offsetof(FindRecord, time), &e.written.time, 2);
    std::memcpy(out + offsetof(FindRecord, date), &e.written.date, 2);
    std::memcpy(out + offsetof(FindRecord, size), &e.size, 4);
    std::memcpy(out + offsetof(FindRecord, name), e.name.data(), e.name.size());
    out[offsetof(FindRecord, name) + e.name.size()] = '\0';
    std::memcpy(out + offsetof(FindRecord, whole_size), &e.whole_size, sizeof e.whole_size);
}

FindRecord default_area{};
FindRecord* transfer_area = &default_area;

// How the call in progress failed, for the cause of its failure
// (causes.h): its code, and the host layer's failure that gave it.
host::CallEnd failed_with;

void fail(Registers& regs, const host::CallEnd& end) {
    regs.carry = true;
    regs.ax = static_cast<std::uint16_t>(end.code);
    failed_with = end;
}

void find_first(Registers& regs) {
    FindRecord* area = transfer_area;
    Searches& s = searches();
    SearchState old;
    // The record is about to describe a new search; the one it described
    // can never be continued.
    if (read_state(area, old)) s.live.erase(old.id);
    clear_state(area);

    const char* spec = static_cast<const char*>(regs.ds_dx);
    if (spec == nullptr) return fail(regs, kPathNotFound);
    auto started = host::DirSearch::start(spec, regs.cx);
    if (!started.ok()) return fail(regs, started.why());
    std::unique_ptr<host::DirSearch> search = started.take();
    host::FoundEntry entry;
    SearchState state;
    if (!search->next(state.next, entry)) return fail(regs, kNoMoreFiles);
    fill(area, entry);

    if (++s.last_id == 0) s.last_id = 1;
    state.id = s.last_id;
    state.mask = static_cast<std::uint8_t>(regs.cx);
    s.live[state.id] = Live{std::move(search), ++s.clock};
    write_state(area, state);
    evict_if_full();
    regs.ax = 0;
}

void find_next(Registers& regs) {
    FindRecord* area = transfer_area;
    Searches& s = searches();
    SearchState state;
    if (!read_state(area, state)) return fail(regs, kNoMoreFiles);
    auto it = s.live.find(state.id);
    if (it == s.live.end()) {
        clear_state(area);
        return fail(regs, kNoMoreFiles);
    }
    host::FoundEntry entry;
    if (!it->second.search->next(state.next, entry)) {
        s.live.erase(it);
        clear_state(area);
        return fail(regs, kNoMoreFiles);
    }
    fill(area, entry);
    it->second.used = ++s.clock;
    write_state(area, state);
    regs.ax = 0;
}

// ---- Drives and directories ------------------------------------------------

const std::uint8_t media_byte = 0xF8;  // fixed disk

// DL 0 is the current drive, 1 is A.
int drive_from_dl(const Registers& regs) {
    return regs.dl() == 0 ? host::current_drive() : regs.dl() - 1;
}

// AL 0xFF for a drive that isn't mapped or isn't ready, as for an invalid
// drive; AL 0 when the unit has more sectors than AL can count, so that a
// large unit isn't taken for a missing drive.
void drive_info(Registers& regs) {
    host::OrErrno<host::FsInfo> fs = host::fs_info(drive_from_dl(regs));
    if (!fs.ok()) {
        regs.set_al(0xFF);
        return;
    }
    const host::FsInfo& info = *fs;
    regs.set_al(info.sectors_per_unit < 0xFF ? static_cast<std::uint8_t>(info.sectors_per_unit) : 0);
    regs.cx = static_cast<std::uint16_t>(info.bytes_per_sector);
    regs.dx = static_cast<std::uint16_t>(info.units > 0xFFFF ? 0xFFFF : info.units);
    regs.ds_bx = const_cast<std::uint8_t*>(&media_byte);
}

void current_dir(Registers& regs) {
    int index = drive_from_dl(regs);
    if (!host::drive_mapped(index)) return fail(regs, kInvalidDrive);
    std::string text = host::current_dir_text(index);
    // The caller's buffer holds 64 bytes.
    if (text.size() + 1 > 64) return fail(regs, kBufferOverflow);
    char* out = static_cast<char*>(regs.ds_si);
    if (out == nullptr) return fail(regs, host::kInvalidParameter);
    std::memcpy(out, text.c_str(), text.size() + 1);
}

void file_attributes(Registers& regs) {
    const char* name = static_cast<const char*>(regs.ds_dx);
    if (regs.al() > 1) return fail(regs, host::kInvalidFunction);
    if (name == nullptr) return fail(regs, kPathNotFound);
    if (regs.al() == 0) {
        host::OrErrno<unsigned> bits = host::get_attributes(name);
        if (!bits.ok()) return fail(regs, bits.why());
        regs.cx = static_cast<std::uint16_t>(*bits);
    } else {
        host::Status set = host::set_attributes(name, regs.cx);
        if (!set.ok()) return fail(regs, set.why());
    }
}

// ---- Files -----------------------------------------------------------------

constexpr unsigned kHandleLimit = 20;

host::HandleTable& handles() {
    static host::HandleTable table(5, kHandleLimit);
    return table;
}

host::Access access_of(unsigned code) {
    return code == 0 ? host::Access::kRead : code == 1 ? host::Access::kWrite : host::Access::kReadWrite;
}

// Opens or makes the file DS:DX names and gives its handle in AX.
void open_into_handle(Registers& regs, host::Access access, host::IfExists if_exists, host::IfMissing if_missing,
                      host::Share share) {
    const char* name = static_cast<const char*>(regs.ds_dx);
    if (name == nullptr) return fail(regs, kPathNotFound);
    // A file is made or emptied only when a handle is free for it.
    if (handles().full()) return fail(regs, kTooManyOpenFiles);
    host::OpenRequest request{access, if_exists, if_missing, share, &handles()};
    host::OrErrno<host::OpenResult> opened = host::open_entry(name, request);
    if (!opened.ok()) return fail(regs, opened.why());
    // A handle is free: the open came after full() said so.
    unsigned handle = *handles().add(host::OpenHandle{opened->fd, access, share, opened->dev, opened->ino});
    regs.ax = static_cast<std::uint16_t>(handle);
}

void create_file(Registers& regs) {
    if ((regs.cx & ~host::kArchive) != 0) return fail(regs, kAccessDenied);
    // Written under no name until its close.
    open_into_handle(regs, host::Access::kReadWrite, host::IfExists::kReplace, host::IfMissing::kCreate,
                     host::Share::kDenyWriters);
}

void open_file(Registers& regs) {
    unsigned code = regs.al() & 0x07;
    unsigned sharing = regs.al() & 0x70;
    if (code > 2 || (regs.al() & 0x08) != 0 || sharing > 0x40) return fail(regs, kInvalidAccess);
    host::Share share = sharing <= 0x20 ? host::Share::kDenyWriters : host::Share::kAny;
    open_into_handle(regs, access_of(code), host::IfExists::kOpen, host::IfMissing::kFail, share);
}

void close_file(Registers& regs) {
    host::OpenHandle open;
    if (!handles().take(regs.bx, open)) return fail(regs, kInvalidHandle);
    host::Status closed = host::close_file(open.fd, open.access != host::Access::kRead);
    if (!closed) fail(regs, closed.why());
}

// The open file of BX, which must allow what is asked; nullptr after a
// failure.
host::OpenHandle* handle_for(Registers& regs, host::Access refused) {
    host::OpenHandle* open = handles().find(regs.bx);
    if (open == nullptr) {
        fail(regs, kInvalidHandle);
        return nullptr;
    }
    if (open->access == refused) {
        fail(regs, kAccessDenied);
        return nullptr;
    }
    return open;
}

void read_file(Registers& regs) {
    host::OpenHandle* open = handle_for(regs, host::Access::kWrite);
    if (open == nullptr) return;
    if (regs.ds_dx == nullptr && regs.cx != 0) return fail(regs, kInvalidAccess);
    host::OrErrno<std::size_t> got = regs.cx == 0 ? std::size_t{0} : host::read_file(open->fd, regs.ds_dx, regs.cx);
    if (!got.ok()) return fail(regs, got.why());
    regs.ax = static_cast<std::uint16_t>(*got);
}

void write_file(Registers& regs) {
    host::OpenHandle* open = handle_for(regs, host::Access::kRead);
    if (open == nullptr) return;
    if (regs.cx == 0) {
        host::Status sized = host::set_size_at_position(open->fd);
        if (!sized) return fail(regs, sized.why());
        regs.ax = 0;
        return;
    }
    if (regs.ds_dx == nullptr) return fail(regs, kInvalidAccess);
    std::size_t put = 0;
    host::Status wrote = host::write_file(open->fd, regs.ds_dx, regs.cx, put);
    if (!wrote) return fail(regs, wrote.why());
    regs.ax = static_cast<std::uint16_t>(put);
}

void delete_file(Registers& regs) {
    const char* name = static_cast<const char*>(regs.ds_dx);
    if (name == nullptr) return fail(regs, kPathNotFound);
    host::Status removed = host::remove_file(name, &handles());
    if (!removed) fail(regs, removed.why());
}

void file_stamp(Registers& regs) {
    if (regs.al() > 1) return fail(regs, kInvalidFunction);
    host::OpenHandle* open = handles().find(regs.bx);
    if (open == nullptr) return fail(regs, kInvalidHandle);
    if (regs.al() == 0) {
        host::OrErrno<host::FileStatus> st = host::file_status(open->fd);
        if (!st.ok()) return fail(regs, st.why());
        regs.cx = st->written.time;
        regs.dx = st->written.date;
    } else {
        host::Status set = host::set_file_stamp(open->fd, host::DosStamp{regs.dx, regs.cx});
        if (!set) fail(regs, set.why());
    }
}

// ---- Memory ----------------------------------------------------------------

struct Block {
    std::uint16_t paragraphs = 0;
    std::unique_ptr<unsigned char[]> memory;
};

// The blocks given out, by segment; each has its arena paragraph just
// below it.
std::map<std::uint16_t, Block>& blocks() {
    static std::map<std::uint16_t, Block> table;
    return table;
}

// The free run of paragraphs before each block and after the last, each
// less the paragraph a block there would need for itself; calls visit
// with (first paragraph of the run, paragraphs a block there may have)
// until it returns true.
template <typename Visit>
void free_runs(Visit&& visit) {
    unsigned at = kArenaStart;
    for (const auto& [segment, block] : blocks()) {
        unsigned start = segment - 1u;
        if (start > at && visit(at, start - at - 1)) return;
        at = segment + unsigned{block.paragraphs};
    }
    if (kArenaEnd > at) visit(at, kArenaEnd - at - 1);
}

void allocate_memory(Registers& regs) {
    unsigned wanted = regs.bx;
    unsigned found = 0, largest = 0;
    bool fits = false;
    free_runs([&](unsigned at, unsigned room) {
        if (room >= wanted) {
            found = at;
            fits = true;
            return true;
        }
        if (room > largest) largest = room;
        return false;
    });
    if (!fits) {
        regs.bx = static_cast<std::uint16_t>(largest);
        return fail(regs, kNotEnoughMemory);
    }
    Block block;
    block.paragraphs = static_cast<std::uint16_t>(wanted);
    block.memory.reset(new (std::nothrow) unsigned char[wanted * 16u + 1]());
    if (!block.memory) {
        regs.bx = 0;
        return fail(regs, kNotEnoughMemory);
    }
    auto segment = static_cast<std::uint16_t>(found + 1);
    blocks()[segment] = std::move(block);
    regs.ax = segment;
}

void free_memory(Registers& regs) {
    if (blocks().erase(regs.es) == 0) fail(regs, kInvalidBlock);
}

// The file calls keep the cause of their failures for the program's
// messages (causes.h), setting a file's attributes too. A close or a
// delete may clean up after a failure, and leaves the cause that one left.
bool keeps_cause(const Registers& regs, host::CallKind& kind) {
    switch (regs.ah()) {
        case kFileAttributes:
            kind = host::CallKind::kNewWork;
            return regs.al() == 1;
        case kCreateFile:
        case kOpenFile:
        case kReadFile:
        case kWriteFile:
        case kFileStamp:
            kind = host::CallKind::kNewWork;
            return true;
        case kCloseFile:
        case kDeleteFile:
            kind = host::CallKind::kCleanup;
            return true;
        default:
            return false;
    }
}

}  // namespace

void* segment_address(std::uint16_t segment) {
    auto& table = blocks();
    auto it = table.upper_bound(segment);
    if (it == table.begin()) return nullptr;
    --it;
    unsigned offset = segment - it->first;
    if (offset >= it->second.paragraphs && !(offset == 0 && it->second.paragraphs == 0)) return nullptr;
    return it->second.memory.get() + offset * 16u;
}

void int21(Registers& regs) {
    regs.carry = false;
    host::CallKind kind = host::CallKind::kNewWork;
    bool observed = keeps_cause(regs, kind);
    if (observed) host::begin_call(kind);
    switch (regs.ah()) {
        case kSelectDisk:
            (void)host::select_drive(regs.dl());  // DOS says nothing of a drive it hasn't
            regs.set_al(static_cast<std::uint8_t>(host::last_drive()));
            break;
        case kCurrentDisk:
            regs.set_al(static_cast<std::uint8_t>(host::current_drive()));
            break;
        case kDriveInfo:
            drive_info(regs);
            break;
        case kSetTransferArea:
            transfer_area = regs.ds_dx != nullptr ? static_cast<FindRecord*>(regs.ds_dx) : &default_area;
            break;
        case kGetTransferArea:
            regs.es_bx = transfer_area;
            break;
        case kSetVerify:
            if (regs.al() <= 1) host::set_verify_flag(regs.al() == 1);
            break;
        case kGetVerify:
            regs.set_al(host::verify_flag() ? 1 : 0);
            break;
        case kChangeDir: {
            const char* path = static_cast<const char*>(regs.ds_dx);
            if (path == nullptr)
                fail(regs, kPathNotFound);
            else if (host::Status changed = host::change_dir(path); !changed)
                fail(regs, changed.why());
            break;
        }
        case kCurrentDir:
            current_dir(regs);
            break;
        case kFileAttributes:
            file_attributes(regs);
            break;
        case kFindFirst:
            find_first(regs);
            break;
        case kFindNext:
            find_next(regs);
            break;
        case kCreateFile:
            create_file(regs);
            break;
        case kOpenFile:
            open_file(regs);
            break;
        case kCloseFile:
            close_file(regs);
            break;
        case kReadFile:
            read_file(regs);
            break;
        case kWriteFile:
            write_file(regs);
            break;
        case kDeleteFile:
            delete_file(regs);
            break;
        case kFileStamp:
            file_stamp(regs);
            break;
        case kAllocateMemory:
            allocate_memory(regs);
            break;
        case kFreeMemory:
            free_memory(regs);
            break;
        default:
            fail(regs, host::kInvalidFunction);
            break;
    }
    if (observed && regs.carry) host::end_failed_call(failed_with);
}

}  // namespace dos
