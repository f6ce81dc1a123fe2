// CMinpack: a small Levenberg-Marquardt front end over MINPACK's lmdif (finite-difference
// Jacobian), with the calling convention, information array and run log the pose refinement
// relies on.
#pragma once

#include <cmath>
#include <cstdio>

// Residual model: fills hx[0..m-1] = f(p) for the n parameters p; data is passed through.
typedef void (*LMFunction)(double* p, double* hx, int m, int n, void* data);

class CMinpack {
 public:
  // Termination reasons kept in info[6].
  enum Termination {
    SMALL_GRADIENT = 1,      // "small_gradient_JtTe"
    SMALL_DP = 2,            // "small_Dp"
    ITERATION_LIMIT = 3,     // "iteration_>_itmax"
    SINGULAR_MATRIX = 4,     // "singular_matrix"
    NO_ERROR_REDUCTION = 5,  // "no_error_reduction"
    SMALL_ERROR = 6,         // "small_||e||_2"
  };
  // Option defaults: initial damping, gradient, step and error thresholds, difference step.
  static constexpr double kDefaultOptions[5] = {1e-3, 1e-17, 1e-17, 1e-17, 1e-6};

  char terminatedBy[81] = {};
  bool printToStdout = false;
  bool logToFile = false;
  char logFileName[83] = {};
  FILE* logFile = nullptr;  // open only during a run
  // [0] |e|^2 at the start, [1] |e|^2 at the end, [2] max |J^T e| at the end (not computed,
  // 0), [3] |Dp|^2 of the last step (0), [4] damping (0), [5] iterations, [6] termination
  // reason, [7] function evaluations, [8] Jacobian evaluations, [9] linear systems (0).
  double info[10] = {};

  CMinpack() = default;
  ~CMinpack();
  CMinpack(const CMinpack&) = delete;
  CMinpack& operator=(const CMinpack&) = delete;

  // Minimises |x - func(p)|^2 over the n parameters p (updated in place) for m measurements x
  // (null: all zero), with at most itmax iterations. opts (five values, null for the defaults):
  // opts[1] is the gradient threshold, opts[2] the relative step threshold, opts[3] the error
  // threshold and opts[4] the relative difference step. opts[0], the initial damping, is only
  // logged: MINPACK starts from its own trust region (step bound factor 100). Returns the
  // number of iterations, a negative value on failure, or 0 when m < n (p unchanged).
  int LM2(LMFunction func, double* p, const double* x, int n, int m, int itmax, const double* opts,
          void* data);

  // Name of a termination reason ("unknown" for any other code).
  static const char* terminationName(int code);
};

// What a refinement did, in the manner of a solver's summary: how many solver runs and
// iterations, the cost before and after, and why it stopped. The cost is whatever the
// refinement minimises (its own comment says).
struct SolverSummary {
  enum class Stop {
    NotRun,          // nothing solved: fewer measurements than parameters (the start kept)
    Converged,       // a gradient, step or error threshold was met, or no step reduced the cost
    IterationLimit,  // the iterations ran out
    Failed,          // the solver refused the problem or gave no finite result (the start kept)
  };
  Stop stop = Stop::NotRun;
  int termination = 0;  // CMinpack::Termination of the last run (0: none)
  int runs = 0;
  int iterations = 0;  // over all runs
  double initialCost = NAN;
  double finalCost = NAN;

  // Adds one LM2 run (its return value and the solver's info) and takes its stop reason.
  void addRun(int result, const CMinpack& lm);
  // "not run", "converged", "iteration limit" or "failed".
  static const char* stopName(Stop stop);
};
