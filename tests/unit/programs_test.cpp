// The programs interface: a preview records what it would change and runs nothing that does,
// while it still asks the programs that only report.
#include "support/programs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unit/scratch_dir.h"

namespace {

TEST(RecordingPrograms, ChangesAreRecordedNotRunAndQuestionsAreAsked) {
  const tessary_test::ScratchDir dir;
  const std::string mark = dir / "ran";
  kivo::RecordingPrograms preview(kivo::systemPrograms());
  const kivo::ProcessOutput changed = preview.change({"/bin/touch", mark}, kivo::ProcessLimits());
  EXPECT_TRUE(changed.started && changed.exited);
  EXPECT_EQ(changed.exitStatus, 0);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a preview ran a program that changes the host";

  const kivo::ProcessOutput asked = preview.ask({"/bin/echo", "asked"}, kivo::ProcessLimits());
  EXPECT_EQ(asked.exitStatus, 0);
  EXPECT_EQ(asked.out, "asked\n");
  EXPECT_EQ(preview.recorded(), (std::vector<std::string>{"/bin/touch " + mark}));

  // The real programs do run it.
  EXPECT_EQ(kivo::systemPrograms().change({"/bin/touch", mark}, kivo::ProcessLimits()).exitStatus, 0);
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
}

}  // namespace
