#include "match/cminpack.h"

#include <cminpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

constexpr double CMinpack::kDefaultOptions[5];

namespace {

// What lmdif's callback needs to evaluate the residual model and count iterations.
struct Problem {
  LMFunction func = nullptr;
  const double* x = nullptr;  // measurements, null for zeros
  void* data = nullptr;
  int itmax = 0;
  int iterationCalls = 0;  // iflag == 0 calls: one at the start of each iteration, one at the end
  int evaluations = 0;
  std::vector<double> p;  // writable copy: the model may take p as non-const
  std::vector<double> hx;
};

// e = x - f(p); its squared norm is what is minimised.
void residual(Problem& pr, const double* p, int m, int n, double* e) {
  std::copy(p, p + n, pr.p.begin());
  pr.func(pr.p.data(), pr.hx.data(), m, n, pr.data);
  ++pr.evaluations;
  for (int i = 0; i < m; ++i) e[i] = (pr.x ? pr.x[i] : 0.0) - pr.hx[i];
}

int lmdifCallback(void* user, int m, int n, const double* p, double* fvec, int iflag) {
  Problem& pr = *static_cast<Problem*>(user);
  if (iflag == 0) {
    // Reported before each iteration (and once more on return): stop when another iteration
    // would exceed the limit.
    ++pr.iterationCalls;
    return pr.iterationCalls > pr.itmax ? -1 : 0;
  }
  residual(pr, p, m, n, fvec);
  return 0;
}

double squaredNorm(const std::vector<double>& v) {
  double s = 0.0;
  for (double e : v) s += e * e;
  return s;
}

}  // namespace

CMinpack::~CMinpack() {
  if (logFile) fclose(logFile);
}

const char* CMinpack::terminationName(int code) {
  switch (code) {
    case SMALL_GRADIENT:
      return "small_gradient_JtTe";
    case SMALL_DP:
      return "small_Dp";
    case ITERATION_LIMIT:
      return "iteration_>_itmax";
    case SINGULAR_MATRIX:
      return "singular_matrix";
    case NO_ERROR_REDUCTION:
      return "no_error_reduction";
    case SMALL_ERROR:
      return "small_||e||_2";
    default:
      return "unknown";
  }
}

int CMinpack::LM2(LMFunction func, double* p, const double* x, int n, int m, int itmax,
                  const double* opts, void* data) {
  if (m < n) {
    fprintf(stderr, "Error (CMinpack::LM2): less measurements (%d) than unknowns (%d)\n", m, n);
    return 0;
  }
  if (logToFile) logFile = fopen(logFileName, "a+");
  FILE* log = printToStdout ? stdout : (logToFile ? logFile : nullptr);
  const double* o = opts ? opts : kDefaultOptions;
  if (log) {
    fprintf(log, "Levenberg-Marquardt optimization (LM2)\n");
    fprintf(log, "  with %d parameters for %d measurements\n", n, m);
    fprintf(log, "  options : %stau=%g eps1=%g eps2=%g eps3=%g delta=%g\n",
            opts ? "" : "(default) ", o[0], o[1], o[2], o[3], o[4]);
  }

  std::fill(info, info + 10, 0.0);
  Problem pr;
  pr.func = func;
  pr.x = x;
  pr.data = data;
  pr.itmax = std::max(itmax, 0);
  pr.p.resize(n);
  pr.hx.resize(m);
  std::vector<double> fvec(m), fjac(static_cast<size_t>(m) * n), diag(n), qtf(n), wa1(n), wa2(n),
      wa3(n), wa4(m);
  std::vector<int> ipvt(n);

  residual(pr, p, m, n, fvec.data());
  info[0] = squaredNorm(fvec);

  int result;
  int code;
  if (n <= 0 || itmax <= 0) {
    result = n <= 0 ? -1 : 0;
    code = n <= 0 ? 0 : ITERATION_LIMIT;
    info[1] = info[0];
  } else if (!std::isfinite(info[0])) {
    result = -1;
    code = 0;
    info[1] = info[0];
  } else if (info[0] <= o[3]) {
    // Already at the minimum: nothing to iterate.
    result = 0;
    code = SMALL_ERROR;
    info[1] = info[0];
  } else {
    // MINPACK's tolerances are relative: its ftol plays the part of the error threshold, xtol
    // of the step threshold, gtol of the gradient threshold; the forward-difference step is
    // sqrt(epsfcn)·|p_j|, so epsfcn = delta².
    const double tiny = 1e-300;
    const double gtol = std::max(o[1], 0.0);
    const double xtol = std::max(o[2], tiny);
    const double ftol = std::max(o[3], tiny);
    const double epsfcn = o[4] * o[4];
    int nfev = 0;
    std::vector<double> work(p, p + n);
    const int mp = lmdif(lmdifCallback, &pr, m, n, work.data(), fvec.data(), ftol, xtol, gtol,
                         1000 * (n + 1) * std::max(itmax, 1), epsfcn, diag.data(), 1, 100.0, 1,
                         &nfev, fjac.data(), m, ipvt.data(), qtf.data(), wa1.data(), wa2.data(),
                         wa3.data(), wa4.data());
    // lmdif keeps the best point in work and its residual in fvec.
    std::copy(work.begin(), work.end(), p);
    residual(pr, p, m, n, fvec.data());
    info[1] = squaredNorm(fvec);
    const int iterations = std::min(std::max(pr.iterationCalls - 1, 0), itmax);
    info[5] = iterations;
    info[8] = iterations;
    if (mp == 0) {
      result = -1;  // improper input
      code = 0;
    } else {
      result = iterations;
      if (info[1] <= o[3]) {
        code = SMALL_ERROR;
      } else if (mp < 0) {
        code = ITERATION_LIMIT;  // stopped by the iteration count above
      } else if (mp == 4) {
        code = SMALL_GRADIENT;
      } else if (mp == 1 || mp == 2 || mp == 3) {
        code = SMALL_DP;
      } else if (mp == 5) {
        code = ITERATION_LIMIT;
      } else {
        code = NO_ERROR_REDUCTION;  // 6, 7, 8: tolerances below machine precision
      }
    }
  }
  info[6] = code;
  info[7] = pr.evaluations;
  snprintf(terminatedBy, sizeof terminatedBy, "%s", terminationName(code));

  if (log) {
    fprintf(log, "  Result: %d iterations  %d evaluations   terminatedBy: %s\n",
            static_cast<int>(info[5]), static_cast<int>(info[7]), terminatedBy);
    fprintf(log, "  Result: (%s)  SUM(|e|2) :  %g  =>  %g \n",
            result <= 0 ? "failed" : "successful", info[0], info[1]);
  }
  if (logFile) {
    fclose(logFile);
    logFile = nullptr;
  }
  return result;
}

void SolverSummary::addRun(int result, const CMinpack& lm) {
  // LM2 refuses fewer measurements than parameters without touching its info.
  if (result == 0 && lm.info[6] == 0) {
    if (runs == 0) stop = Stop::NotRun;
    return;
  }
  ++runs;
  iterations += static_cast<int>(lm.info[5]);
  termination = static_cast<int>(lm.info[6]);
  switch (termination) {
    case CMinpack::SMALL_GRADIENT:
    case CMinpack::SMALL_DP:
    case CMinpack::NO_ERROR_REDUCTION:
    case CMinpack::SMALL_ERROR:
      stop = result < 0 ? Stop::Failed : Stop::Converged;
      break;
    case CMinpack::ITERATION_LIMIT:
      stop = result < 0 ? Stop::Failed : Stop::IterationLimit;
      break;
    default:
      stop = Stop::Failed;
  }
}

const char* SolverSummary::stopName(Stop stop) {
  switch (stop) {
    case Stop::NotRun:
      return "not run";
    case Stop::Converged:
      return "converged";
    case Stop::IterationLimit:
      return "iteration limit";
    case Stop::Failed:
      return "failed";
  }
  return "unknown";
}
