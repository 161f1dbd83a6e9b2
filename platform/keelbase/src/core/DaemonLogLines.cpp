/*
 * Throttles daemon lines by shape: Take masks a line into its kind, finds or makes that kind's
 * record, and either writes the line, with the count held back since, or holds it. Report writes
 * held kinds once their interval passes, and Due says when that is; kinds past the bound share
 * shared_.
 */
#include "core/DaemonLogLines.h"

#include "core/ReportThrottle.h"

#include <algorithm>

namespace tidewire {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsWordChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

std::optional<std::string> DaemonLineNote(std::string_view line) {
    // Both phrases must appear; otherwise nullopt.
    if (line.find("Failed to set fd limit to ") == std::string_view::npos ||
        line.find("Operation not permitted") == std::string_view::npos) {
        return std::nullopt;
    }
    return "registry: (not a fault) the daemon keeps the descriptor limit start-bus gave it, "
           "sized for the bus's connections: the machine's hard limit is below what the daemon "
           "asks for as root";
}

std::string DaemonLineThrottle::Shape(std::string_view line) {
    std::string shape;
    size_t i = 0;
    while (i < line.size() && shape.size() < kMaxKept) {
        const char c = line[i];
        // An unclosed quote masks everything to the end of the line, so say 'x becomes say '…'.
        if (c == '"' || c == '\'') {
            // A quoted part, to its closing quote or the end of the line.
            const size_t close = line.find(c, i + 1);
            shape += c;
            shape += "…";
            shape += c;
            i = close == std::string_view::npos ? line.size() : close + 1;
        } else if (IsDigit(c)) {
            // A number and what is joined to it (hex, units: 0x1f, 30000ms).
            shape += '#';
            // Letters joined to a number are swallowed too, so 0x1f and 30000ms each become #, and
            // :1.23 becomes :#.#.
            while (i < line.size() && IsWordChar(line[i])) {
                ++i;
            }
        } else {
            shape += c;
            ++i;
        }
    }
    // Appending "…" adds several bytes in one step, so the loop can pass kMaxKept; this caps the
    // shape.
    shape.resize(std::min(shape.size(), kMaxKept));
    return shape;
}

std::string DaemonLineThrottle::Cut(std::string_view line) {
    if (line.size() <= kMaxWritten) {
        return std::string(line);
    }
    return std::string(line.substr(0, kMaxWritten)) + "…";
}

std::string DaemonLineThrottle::WithHeld(std::string line, uint64_t more) {
    return line + ReportThrottle::Repeats(more + 1);
}

DaemonLineThrottle::Kind* DaemonLineThrottle::Find(const std::string& shape,
                                                   Clock::time_point now) {
    auto it = kinds_.find(shape);
    if (it != kinds_.end()) {
        return &it->second;
    }
    // Kinds still holding lines are kept so their counts are not lost; only idle kinds whose
    // interval has passed go.
    if (kinds_.size() >= kMaxKinds) {
        std::erase_if(kinds_, [&](const auto& kind) {
            return kind.second.held == 0 && now - kind.second.last >= interval_;
        });
    }
    // Still full: shared_, or nullptr so that Take creates shared_.
    if (kinds_.size() >= kMaxKinds) {
        return shared_ ? &*shared_ : nullptr;
    }
    return nullptr;
}

std::optional<std::string> DaemonLineThrottle::Take(std::string_view line, Clock::time_point now) {
    const std::string shape = Shape(line);
    Kind* kind = Find(shape, now);
    // A new kind writes its first line at once, starting its interval.
    if (kind == nullptr) {
        Kind fresh{now, 0, {}};
        if (kinds_.size() >= kMaxKinds) {
            shared_ = std::move(fresh);
        } else {
            kinds_.emplace(shape, std::move(fresh));
        }
        return Cut(line);
    }
    // Within the interval the line is counted and kept as the sample, replacing earlier ones.
    if (now - kind->last < interval_) {
        ++kind->held;
        kind->sample = Cut(line);
        return std::nullopt;
    }
    // Past the interval this line is written with the count held since, and the kind starts over.
    const uint64_t more = kind->held;
    kind->last = now;
    kind->held = 0;
    kind->sample.clear();
    return WithHeld(Cut(line), more);
}

std::vector<std::string> DaemonLineThrottle::Report(Clock::time_point now, bool flush) {
    std::vector<std::string> lines;
    const auto report = [&](Kind& kind) {
        if (kind.held == 0 || (!flush && now - kind.last < interval_)) {
            return;
        }
        // The last line held back stands for them all.
        lines.push_back(WithHeld(std::move(kind.sample), kind.held - 1));
        kind.last = now;
        kind.held = 0;
        kind.sample.clear();
    };
    for (auto& kind : kinds_) {
        report(kind.second);
    }
    if (shared_) {
        report(*shared_);
    }
    return lines;
}

// Earliest last + interval over the kinds with lines held, shared_ included.
DaemonLineThrottle::Clock::time_point DaemonLineThrottle::Due() const {
    auto due = Clock::time_point::max();
    for (const auto& kind : kinds_) {
        if (kind.second.held > 0) {
            due = std::min(due, kind.second.last + interval_);
        }
    }
    if (shared_ && shared_->held > 0) {
        due = std::min(due, shared_->last + interval_);
    }
    return due;
}

}  // namespace tidewire
