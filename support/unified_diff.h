#pragma once
// The difference between two versions of a text file, as `diff -u` shows it.
#include <cstddef>
#include <string>

namespace kivo {

/// The unified diff of before and after, with the labels of its two header lines and three
/// lines of context, line for line as `diff -u --label fromLabel --label toLabel` prints it
/// (GNU diffutils), including "\ No newline at end of file". "" when the texts are equal.
/// Texts whose lines differ in more than maxEdits places are shown as every old line removed
/// and every new line added, which is still a correct diff.
std::string unifiedDiff(const std::string& before, const std::string& after, const std::string& fromLabel,
                        const std::string& toLabel, std::size_t maxEdits = 2000);

}  // namespace kivo
