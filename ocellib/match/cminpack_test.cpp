/*
 * Tests for CMinpack::LM2 fit a two-parameter exponential to data generated from known parameters,
 * so a converged run must recover them almost exactly. They cover the refusal of too few
 * measurements, the information array and termination name after a fit, and the iteration limit.
 * They also cover a start that is already exact, and the log written to standard output or
 * appended to a file.
 */
#include "match/cminpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using testing::HasSubstr;

namespace {

// y = a·exp(b·t) sampled at t = 0…m−1.
void exponential(double* p, double* hx, int m, int /*n*/, void* /*data*/) {
  // The exponent uses 0.1·i, so ten samples span t = 0 to 0.9.
  for (int i = 0; i < m; ++i) hx[i] = p[0] * std::exp(p[1] * i * 0.1);
}

struct Fit {
  double x[10];
  Fit() {
    // The measurements come from the same model with a = 2 and b = −1.5, so the residual can reach
    // zero at those parameters.
    for (int i = 0; i < 10; ++i) x[i] = 2.0 * std::exp(-1.5 * i * 0.1);
  }
};

TEST(CMinpackLM2, FewerMeasurementsThanUnknownsIsAnError) {
  CMinpack lm;
  double p[6] = {1, 2, 3, 4, 5, 6};
  double x[5] = {};
  testing::internal::CaptureStderr();
  // With m = 5 below n = 6, LM2 returns 0 before any evaluation, reports to stderr and leaves p as
  // given.
  EXPECT_EQ(lm.LM2(exponential, p, x, 6, 5, 100, nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error (CMinpack::LM2): less measurements (5) than unknowns (6)\n");
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[5], 6);
}

TEST(CMinpackLM2, FitsAndFillsTheInformationArray) {
  Fit fit;
  CMinpack lm;
  double p[2] = {1.0, 0.0};
  testing::internal::CaptureStdout();
  // Starting from a = 1 and b = 0 with the default options, the initial cost is well above 1 and
  // the fit must still land within 1e-7 of the true parameters.
  const int result = lm.LM2(exponential, p, fit.x, 2, 10, 100, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no log unless asked for
  EXPECT_GT(result, 0);
  EXPECT_NEAR(p[0], 2.0, 1e-7);
  EXPECT_NEAR(p[1], -1.5, 1e-7);
  EXPECT_GT(lm.info[0], 1.0);
  EXPECT_LT(lm.info[1], 1e-12);
  EXPECT_EQ(lm.info[5], result);
  EXPECT_GE(lm.info[7], lm.info[5] * 2);  // at least one evaluation per parameter per iteration
  // terminatedBy must hold the name that matches the reason code in info[6].
  EXPECT_EQ(std::string(lm.terminatedBy), CMinpack::terminationName(static_cast<int>(lm.info[6])));
  EXPECT_NE(std::string(lm.terminatedBy), "unknown");
}

TEST(CMinpackLM2, IterationLimitAndZeroStartError) {
  Fit fit;
  CMinpack lm;
  double p[2] = {1.0, 0.0};
  // With itmax = 1 the iteration count is capped at one and the reason reported is the iteration
  // limit.
  lm.LM2(exponential, p, fit.x, 2, 10, 1, nullptr, nullptr);
  EXPECT_EQ(lm.info[5], 1);
  EXPECT_STREQ(lm.terminatedBy, "iteration_>_itmax");

  double exact[2] = {2.0, -1.5};
  // At the exact parameters the starting cost is 0, which is within the default error threshold.
  // LM2 therefore stops before iterating and p keeps exactly its values.
  lm.LM2(exponential, exact, fit.x, 2, 10, 100, nullptr, nullptr);
  EXPECT_EQ(exact[0], 2.0);
  EXPECT_EQ(exact[1], -1.5);
  EXPECT_STREQ(lm.terminatedBy, "small_||e||_2");
}

TEST(CMinpackLM2, LogGoesToStdoutOrAppendsToTheFile) {
  Fit fit;
  CMinpack lm;
  lm.printToStdout = true;
  double p[2] = {1.0, 0.0};
  testing::internal::CaptureStdout();
  lm.LM2(exponential, p, fit.x, 2, 10, 100, nullptr, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Levenberg-Marquardt optimization (LM2)\n"
                             "  with 2 parameters for 10 measurements\n"
                             "  options : (default) tau=0.001 eps1=1e-17 eps2=1e-17 eps3=1e-17 "
                             "delta=1e-06\n"));
  EXPECT_THAT(out, HasSubstr("  Result: (successful)  SUM(|e|2) :  "));
  EXPECT_THAT(out, HasSubstr("terminatedBy: " + std::string(lm.terminatedBy) + "\n"));

  // The file name includes the process id, and any old file is removed so the log holds only this
  // test's runs.
  const std::string path = testing::TempDir() + "lm2_log_" + std::to_string(getpid()) + ".txt";
  std::remove(path.c_str());
  CMinpack toFile;
  toFile.logToFile = true;
  snprintf(toFile.logFileName, sizeof toFile.logFileName, "%s", path.c_str());
  // Passing opts drops the (default) marker from the options line, and these values are logged
  // instead.
  const double opts[5] = {1e-2, 1e-15, 1e-15, 1e-20, 1e-7};
  for (int run = 0; run < 2; ++run) {
    double q[2] = {1.0, 0.0};
    toFile.LM2(exponential, q, fit.x, 2, 10, 100, opts, nullptr);
  }
  // The file is closed and the pointer cleared after each run. Because the file is opened for
  // appending, both runs land in it, so the first and last (LM2) positions differ.
  EXPECT_EQ(toFile.logFile, nullptr);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  EXPECT_THAT(log,
              HasSubstr("  options : tau=0.01 eps1=1e-15 eps2=1e-15 eps3=1e-20 delta=1e-07\n"));
  EXPECT_NE(log.find("(LM2)"), log.rfind("(LM2)"));  // two runs appended
}

}  // namespace
