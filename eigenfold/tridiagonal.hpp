// Small symmetric tridiagonal matrices (the probe's Lanczos recurrence): a
// Sturm count, the largest eigenvalue by bisection, and its eigenvector by
// inverse iteration. Double precision; m is a few hundred at most.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

namespace sorvane::eigenfold {

/// The number of eigenvalues above x of the symmetric tridiagonal matrix with
/// diagonal a[0 … m − 1] and off-diagonal b[1 … m − 1] (b[i] couples rows
/// i − 1 and i): the positive pivots of its LDLᵀ less x (a Sturm count).
inline int eigenvalues_above(const double* a, const double* b, int m, double x) {
    int count = 0;
    double d = 1.0;
    for (int i = 0; i < m; ++i) {
        d = a[i] - x - (i > 0 ? b[i] * b[i] / d : 0.0);
        if (d == 0.0) d = -DBL_MIN;  // an eigenvalue at x is not above it
        count += d > 0.0;
    }
    return count;
}

/// A lower bound within rounding of the largest eigenvalue of that matrix,
/// by bisection between its Gershgorin bounds.
inline double largest_eigenvalue(const double* a, const double* b, int m) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (int i = 0; i < m; ++i) {
        const double r = (i > 0 ? std::fabs(b[i]) : 0.0) + (i + 1 < m ? std::fabs(b[i + 1]) : 0.0);
        lo = std::min(lo, a[i] - r);
        hi = std::max(hi, a[i] + r);
    }
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (!(mid > lo && mid < hi)) break;
        if (eigenvalues_above(a, b, m, mid) > 0)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

/// The unit eigenvector y of that matrix for its eigenvalue theta, by two
/// steps of inverse iteration (a dense solve with partial pivoting; m is
/// small, and this runs once per probe that finds a value).
inline void eigenvector(const double* a, const double* b, int m, double theta, double* y) {
    std::vector<double> cells(static_cast<std::size_t>(m) * m), r(m);
    const auto t = [&](int i) { return cells.data() + static_cast<std::size_t>(i) * m; };
    for (int i = 0; i < m; ++i) y[i] = 1.0;
    // A shift just off theta keeps the system solvable.
    const double shift = theta + std::max(std::fabs(theta), 1.0) * 1e-13;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) t(i)[j] = 0.0;
            t(i)[i] = a[i] - shift;
            if (i > 0) t(i)[i - 1] = t(i - 1)[i] = b[i];
            r[i] = y[i];
        }
        for (int c = 0; c < m; ++c) {
            int p = c;
            for (int i = c + 1; i < m; ++i)
                if (std::fabs(t(i)[c]) > std::fabs(t(p)[c])) p = i;
            if (p != c) {
                for (int j = 0; j < m; ++j) std::swap(t(c)[j], t(p)[j]);
                std::swap(r[c], r[p]);
            }
            if (t(c)[c] == 0.0) t(c)[c] = DBL_MIN;
            for (int i = c + 1; i < m; ++i) {
                const double f = t(i)[c] / t(c)[c];
                for (int j = c; j < m; ++j) t(i)[j] -= f * t(c)[j];
                r[i] -= f * r[c];
            }
        }
        for (int i = m - 1; i >= 0; --i) {
            double v = r[i];
            for (int j = i + 1; j < m; ++j) v -= t(i)[j] * y[j];
            y[i] = v / t(i)[i];
        }
        double norm = 0.0;
        for (int i = 0; i < m; ++i) norm += y[i] * y[i];
        norm = std::sqrt(norm);
        for (int i = 0; i < m; ++i) y[i] /= norm;
    }
}

}  // namespace sorvane::eigenfold
