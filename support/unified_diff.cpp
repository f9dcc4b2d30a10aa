#include "support/unified_diff.h"

#include <algorithm>
#include <vector>

namespace kivo {
namespace {

constexpr std::size_t CONTEXT = 3;

struct Line {
  std::string text;
  bool ended;  // followed by a newline in its file
};

std::vector<Line> splitLines(const std::string& text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back({text.substr(start), false});
      break;
    }
    lines.push_back({text.substr(start, end - start), true});
    start = end + 1;
  }
  return lines;
}

bool operator==(const Line& a, const Line& b) { return a.text == b.text && a.ended == b.ended; }

enum class Op { Keep, Remove, Add };

// The shortest edit script from a to b (Myers' greedy algorithm), or none when it needs more
// than maxEdits edits.
bool shortestEdits(const std::vector<Line>& a, const std::vector<Line>& b, std::size_t maxEdits, std::vector<Op>& ops) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  const long limit = std::min<long>(n + m, static_cast<long>(maxEdits));
  const long offset = limit + 1;
  std::vector<long> v(static_cast<std::size_t>(2 * offset + 1), 0);
  std::vector<std::vector<long>> trace;
  for (long d = 0; d <= limit; ++d) {
    trace.push_back(v);
    for (long k = -d; k <= d; k += 2) {
      const std::size_t at = static_cast<std::size_t>(k + offset);
      long x = (k == -d || (k != d && v[at - 1] < v[at + 1])) ? v[at + 1] : v[at - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      v[at] = x;
      if (x >= n && y >= m) {
        // Walk back through the saved frontiers to recover the script.
        std::vector<Op> reversed;
        long cx = n;
        long cy = m;
        for (long step = d; step > 0; --step) {
          const std::vector<long>& before = trace[static_cast<std::size_t>(step)];
          const long ck = cx - cy;
          const std::size_t cat = static_cast<std::size_t>(ck + offset);
          const bool down = ck == -step || (ck != step && before[cat - 1] < before[cat + 1]);
          const long pk = down ? ck + 1 : ck - 1;
          const long px = before[static_cast<std::size_t>(pk + offset)];
          const long py = px - pk;
          while (cx > (down ? px : px + 1) && cy > (down ? py + 1 : py)) {
            reversed.push_back(Op::Keep);
            --cx;
            --cy;
          }
          reversed.push_back(down ? Op::Add : Op::Remove);
          cx = px;
          cy = py;
        }
        while (cx > 0 && cy > 0) {
          reversed.push_back(Op::Keep);
          --cx;
          --cy;
        }
        ops.assign(reversed.rbegin(), reversed.rend());
        return true;
      }
    }
  }
  return false;
}

// The hunk header's range as diff prints it: "start,count", "start" for one line, and for an
// empty range the line before it.
std::string range(std::size_t start, std::size_t count) {
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

void appendLine(std::string& out, char mark, const Line& line) {
  out += mark;
  out += line.text;
  out += '\n';
  if (!line.ended) out += "\\ No newline at end of file\n";
}

}  // namespace

std::string unifiedDiff(const std::string& before, const std::string& after, const std::string& fromLabel,
                        const std::string& toLabel, std::size_t maxEdits) {
  if (before == after) return "";
  const std::vector<Line> a = splitLines(before);
  const std::vector<Line> b = splitLines(after);
  std::vector<Op> ops;
  if (!shortestEdits(a, b, maxEdits, ops)) {
    ops.assign(a.size(), Op::Remove);
    ops.insert(ops.end(), b.size(), Op::Add);
  }

  std::string out = "--- " + fromLabel + "\n+++ " + toLabel + "\n";
  // Positions in a and b of each op, then hunks: changes with up to 2 * CONTEXT kept lines
  // between them are one hunk.
  std::vector<std::size_t> ai(ops.size() + 1), bi(ops.size() + 1);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ai[i + 1] = ai[i] + (ops[i] != Op::Add ? 1 : 0);
    bi[i + 1] = bi[i] + (ops[i] != Op::Remove ? 1 : 0);
  }
  std::size_t i = 0;
  while (i < ops.size()) {
    if (ops[i] == Op::Keep) {
      ++i;
      continue;
    }
    const std::size_t first = i >= CONTEXT ? i - CONTEXT : 0;
    std::size_t last = i;  // one past the last change of the hunk
    std::size_t scan = i;
    while (scan < ops.size()) {
      if (ops[scan] != Op::Keep) {
        last = scan + 1;
        ++scan;
        continue;
      }
      std::size_t kept = 0;
      while (scan + kept < ops.size() && ops[scan + kept] == Op::Keep) ++kept;
      if (scan + kept == ops.size() || kept > 2 * CONTEXT) break;
      scan += kept;
    }
    const std::size_t end = std::min(ops.size(), last + CONTEXT);
    out += "@@ -" + range(ai[first], ai[end] - ai[first]) + " +" + range(bi[first], bi[end] - bi[first]) + " @@\n";
    for (std::size_t j = first; j < end; ++j) {
      if (ops[j] == Op::Keep) appendLine(out, ' ', a[ai[j]]);
      if (ops[j] == Op::Remove) appendLine(out, '-', a[ai[j]]);
      if (ops[j] == Op::Add) appendLine(out, '+', b[bi[j]]);
    }
    i = end;
  }
  return out;
}

}  // namespace kivo
