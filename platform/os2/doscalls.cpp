// DOSCALLS over the host layer.
#include "platform/os2/doscalls.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "platform/host/attributes.h"
#include "platform/host/drives.h"
#include "platform/host/errors.h"
#include "platform/host/search.h"
#include "platform/host/system.h"

namespace os2 {

namespace {

// One search handle: the search it runs, if any, and where it stands. A
// search that has reached its end is dropped, while the handle stays
// open until it is closed.
struct Slot {
    std::unique_ptr<host::DirSearch> search;
    std::uint32_t next = 0;
};

std::map<HDIR, Slot>& slots() {
    static std::map<HDIR, Slot> table;
    return table;
}

// The lowest free handle from 2 on; 0 when all are taken.
HDIR free_handle() {
    HDIR h = 2;
    for (const auto& [handle, slot] : slots()) {
        if (handle < h) continue;
        if (handle != h) break;
        ++h;
    }
    return h == kNewSearchHandle ? 0 : h;
}

// The record's fixed part, the name and its terminator, and nothing past
// them: the caller's buffer is only as long as it says.
USHORT fill(FindBuffer* buffer, USHORT length, const host::FoundEntry& e) {
    if (find_record_bytes(static_cast<unsigned>(e.name.size())) > length) return kBufferOverflow;
    FindBuffer fixed{};
    fixed.created_date = e.created.date;
    fixed.created_time = e.created.time;
    fixed.accessed_date = e.accessed.date;
    fixed.accessed_time = e.accessed.time;
    fixed.written_date = e.written.date;
    fixed.written_time = e.written.time;
    fixed.size = e.size;
    fixed.allocated = e.allocated;
    fixed.attributes = static_cast<std::uint16_t>(e.attributes);
    fixed.name_length = static_cast<std::uint8_t>(e.name.size());
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    std::memcpy(out, &fixed, offsetof(FindBuffer, name));
    std::memcpy(out + offsetof(FindBuffer, name), e.name.data(), e.name.size());
    out[offsetof(FindBuffer, name) + e.name.size()] = '\0';
    return kNoError;
}

// 1 is A; 0 the current drive.
int drive_index(USHORT drive) { return drive == 0 ? host::current_drive() : drive - 1; }

}  // namespace

USHORT DosFindFirst(const char* spec, HDIR* hdir, USHORT attributes, FindBuffer* buffer,
                    USHORT buffer_length, USHORT* count, ULONG /*reserved*/) {
    if (count == nullptr) return kInvalidParameter;
    USHORT wanted = *count;
    *count = 0;
    if (hdir == nullptr) return kInvalidHandle;
    if (spec == nullptr || buffer == nullptr || wanted == 0) return kInvalidParameter;
    auto& table = slots();
    HDIR handle = *hdir;
    bool fresh = handle == kNewSearchHandle;
    if (fresh) {
        handle = free_handle();
        if (handle == 0) return kNoMoreSearchHandles;
    } else if (handle != kSystemSearchHandle && table.find(handle) == table.end()) {
        return kInvalidHandle;
    }
    Slot& slot = table[handle];
    slot.search.reset();  // a new search on an open handle replaces its old one
    slot.next = 0;

    auto fail = [&](USHORT rc) {
        if (fresh) table.erase(handle);
        else slot.search.reset();
        return rc;
    };
    std::unique_ptr<host::DirSearch> search;
    int rc = host::DirSearch::start(spec, attributes, search);
    if (rc != 0) return fail(static_cast<USHORT>(rc));
    host::FoundEntry entry;
    std::uint32_t next = 0;
    if (!search->next(next, entry)) return fail(kNoMoreFiles);
    if (USHORT filled = fill(buffer, buffer_length, entry); filled != kNoError) return fail(filled);
    slot.search = std::move(search);
    slot.next = next;
    *count = 1;
    if (fresh) *hdir = handle;
    return kNoError;
}

USHORT DosFindNext(HDIR hdir, FindBuffer* buffer, USHORT buffer_length, USHORT* count) {
    auto& table = slots();
    if (count == nullptr) return kInvalidParameter;
    USHORT wanted = *count;
    *count = 0;
    auto it = table.find(hdir);
    if (it == table.end()) return kInvalidHandle;
    if (buffer == nullptr || wanted == 0) return kInvalidParameter;
    Slot& slot = it->second;
    if (!slot.search) return kNoMoreFiles;
    std::uint32_t next = slot.next;
    host::FoundEntry entry;
    if (!slot.search->next(next, entry)) {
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
    return slots().erase(hdir) != 0 ? kNoError : kInvalidHandle;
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
    if (!host::drive_mapped(index)) return kInvalidDrive;
    std::string text = host::current_dir_text(index);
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
    return static_cast<USHORT>(host::change_dir(path));
}

USHORT DosSelectDisk(USHORT drive) {
    if (drive == 0) return kInvalidDrive;
    return static_cast<USHORT>(host::select_drive(drive - 1));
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
    host::FsInfo info;
    int rc = host::fs_info(drive_index(drive), info);
    if (rc != 0) return static_cast<USHORT>(rc);
    auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v); };
    FsAllocation out{};
    out.file_system_id = info.fs_id;
    out.sectors_per_unit = info.sectors_per_unit;
    out.units = clamp(info.units);
    out.units_available = clamp(info.units_free);
    out.bytes_per_sector = static_cast<std::uint16_t>(info.bytes_per_sector);
    std::memcpy(buffer, &out, sizeof out);
    return kNoError;
}

USHORT DosQFileMode(const char* path, USHORT* attributes, ULONG /*reserved*/) {
    if (path == nullptr || attributes == nullptr) return kInvalidParameter;
    unsigned bits = 0;
    int rc = host::get_attributes(path, bits);
    *attributes = static_cast<USHORT>(bits);
    return static_cast<USHORT>(rc);
}

USHORT DosSetFileMode(const char* path, USHORT attributes, ULONG /*reserved*/) {
    if (path == nullptr) return kInvalidParameter;
    return static_cast<USHORT>(host::set_attributes(path, attributes));
}

}  // namespace os2
