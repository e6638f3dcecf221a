// The precision step: new alpha and beta of every data cell and tau =
// alpha / beta.
//
// tau_alpha = A + 0.5. tau_beta starts from the cell's beta B and takes
// thirteen terms strictly left to right, each operation rounded on its own:
//   + (0.5 D)(0.5 D) - (D x_gi) y_gl - (D x_hj) y_hl - (D x_fk) y_fl - (D r) s
//   + xx_gi yy_gl + ((x_gi y_gl) x_hj) y_hl + ((x_gi y_gl) x_fk) y_fl
//   + (((x_gi + x_gi) y_gl) r) s + (0.5 xx_hj) yy_hl + ((x_hj y_hl) x_fk) y_fl
//   + ((x_hj y_hl) r) s + (0.5 rr) ss
// reading its values in fourteen groups (B; D; D x_gi y_gl; ...), each group's
// read guards released before the next.
//
// The step runs on the calling thread. Without `debug` it holds its array
// guards once for the whole step and reads through resolved offsets; a key
// whose record or cell the index could not resolve (and every key under
// `debug` or with a poisoned array) takes the checked path, which keeps
// the exact order of reads, stores, prints and faults. Cost: 40 reads and
// three stores per data key.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

struct TauTerms {
  static constexpr std::uint32_t kBetaRoles =
      roles_of<Value::beta, Value::D, Value::x_gi, Value::x_hj, Value::x_fk, Value::xx_gi, Value::xx_hj, Value::y_gl,
               Value::y_hl, Value::y_fl, Value::yy_gl, Value::yy_hl, Value::r, Value::rr, Value::s, Value::ss>;
  static constexpr std::uint32_t kBetaArrays =
      arrays_of<Value::beta, Value::D, Value::x_gi, Value::xx_gi, Value::y_gl, Value::yy_gl, Value::r, Value::rr,
                Value::s, Value::ss>;

  template <class Reader>
  static double alpha(Reader& rd) {
    const double A = rd.alpha();
    rd.end_group();
    return A + 0.5;
  }

  template <class Reader>
  static double beta(Reader& rd) {
    double sum = rd.beta();
    rd.end_group();
    {
      const double D = rd.D();
      rd.end_group();
      const double half = 0.5 * D;
      sum = sum + half * half;
    }
    {
      const double D = rd.D(), x_gi = rd.x_gi(), y_gl = rd.y_gl();
      rd.end_group();
      sum = sum - (D * x_gi) * y_gl;
    }
    {
      const double D = rd.D(), x_hj = rd.x_hj(), y_hl = rd.y_hl();
      rd.end_group();
      sum = sum - (D * x_hj) * y_hl;
    }
    {
      const double D = rd.D(), x_fk = rd.x_fk(), y_fl = rd.y_fl();
      rd.end_group();
      sum = sum - (D * x_fk) * y_fl;
    }
    {
      const double D = rd.D(), r = rd.r(), s = rd.s();
      rd.end_group();
      sum = sum - (D * r) * s;
    }
    {
      const double xx_gi = rd.xx_gi(), yy_gl = rd.yy_gl();
      rd.end_group();
      sum = sum + xx_gi * yy_gl;
    }
    {
      const double x_gi = rd.x_gi(), y_gl = rd.y_gl(), x_hj = rd.x_hj(), y_hl = rd.y_hl();
      rd.end_group();
      sum = sum + ((x_gi * y_gl) * x_hj) * y_hl;
    }
    {
      const double x_gi = rd.x_gi(), y_gl = rd.y_gl(), x_fk = rd.x_fk(), y_fl = rd.y_fl();
      rd.end_group();
      sum = sum + ((x_gi * y_gl) * x_fk) * y_fl;
    }
    {
      const double x_gi = rd.x_gi(), y_gl = rd.y_gl(), r = rd.r(), s = rd.s();
      rd.end_group();
      sum = sum + (((x_gi + x_gi) * y_gl) * r) * s;
    }
    {
      const double xx_hj = rd.xx_hj(), yy_hl = rd.yy_hl();
      rd.end_group();
      sum = sum + (0.5 * xx_hj) * yy_hl;
    }
    {
      const double x_hj = rd.x_hj(), y_hl = rd.y_hl(), x_fk = rd.x_fk(), y_fl = rd.y_fl();
      rd.end_group();
      sum = sum + ((x_hj * y_hl) * x_fk) * y_fl;
    }
    {
      const double x_hj = rd.x_hj(), y_hl = rd.y_hl(), r = rd.r(), s = rd.s();
      rd.end_group();
      sum = sum + ((x_hj * y_hl) * r) * s;
    }
    {
      const double rr = rd.rr(), ss = rd.ss();
      rd.end_group();
      sum = sum + (0.5 * rr) * ss;
    }
    return sum;
  }
};

// The new alpha and beta of the record's "t" cell, every value by a checked
// read; read locks only.
double tau_alpha(const CAVI& m, const LookupRecord& rec);
double tau_beta(const CAVI& m, const LookupRecord& rec);

}  // namespace velkora
