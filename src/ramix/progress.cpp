#include "ramix/progress.h"

#include <csignal>
#include <cstdio>

#include "ramix/globals.h"
#include "sys/sys.h"

namespace ramix::progress {

namespace {

// Carriage return, then erase to the end of the line: the line goes
// whatever its length, and the cursor stands where it began.
constexpr char kErase[] = "\r\033[K";
// Redraws are this far apart at least.
constexpr std::uint64_t kRedrawMs = 100;

enum class Shown { unknown, no, yes };
Shown allowed = Shown::unknown;  // a terminal and messages on: known at the first file
std::uint64_t after = 0;         // milliseconds before the line shows

bool watching = false;  // a file is being copied with its progress in view
std::uint64_t total = 0;
std::uint64_t copied = 0;
unsigned buffers = 0;
// The clock starts at the second buffer, with what was copied by then.
std::uint64_t started = 0;
std::uint64_t copiedatstart = 0;
std::uint64_t lastdraw = 0;
bool standing = false;  // the line is on standard error

bool wanted() {
    if (allowed == Shown::unknown) {
        allowed = verbose != 0 && sys::errterminal() ? Shown::yes : Shown::no;
        if (allowed == Shown::yes) after = sys::progressafter();
    }
    return allowed == Shown::yes;
}

// Writes text to standard error whole; false when the write failed.
bool writeerr(const std::string& text) {
    std::size_t n = std::fwrite(text.data(), 1, text.size(), stderr);
    if (n == text.size()) return true;
    std::clearerr(stderr);
    return false;
}

void draw(std::uint64_t now) {
    // Whatever standard output holds goes first, so the line stands below it.
    if (!standing) std::fflush(stdout);
    standing = true;
    writeerr(kErase + line(copied, total, copied - copiedatstart, now - started) + "\033[K");
    lastdraw = now;
}

// A size in bytes, or in the largest unit of which it holds one or more.
std::string amount(std::uint64_t bytes) {
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
        return text;
    }
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

std::string line(std::uint64_t copied, std::uint64_t size, std::uint64_t moved, std::uint64_t elapsed) {
    std::string text = amount(copied);
    if (copied <= size && size > 0) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%u%%", static_cast<unsigned>(copied * 100 / size));
        text += " of " + amount(size) + ", " + percent;
    }
    if (elapsed > 0) text += ", " + amount(moved * 1000 / elapsed) + "/s";
    return text;
}

void begin(std::uint64_t size) {
    if (!wanted()) return;
    watching = true;
    total = size;
    copied = 0;
    buffers = 0;
}

void advance(std::uint64_t bytes) {
    if (!watching) return;
    copied += bytes;
    if (++buffers < 2) return;
    std::uint64_t now = sys::msclock();
    if (buffers == 2) {
        started = now;
        copiedatstart = copied;
    }
    if (standing ? now - lastdraw >= kRedrawMs : now - started >= after) draw(now);
}

void clear() {
    // The mark stays until the erase is out, so that a failed one is
    // tried again before the next message.
    if (standing && writeerr(kErase)) standing = false;
}

void end() {
    clear();
    watching = false;
}

}  // namespace ramix::progress
