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
// the exact order of reads, stores, prints and faults. When every key has a
// cell of its own, read by its one record and by no other key, no key's
// values depend on another's stores: they are then computed at once on the
// pool beforehand (under read guards only), and the loop stores them in key
// order. Cost: 40 reads and three stores per data key.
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
    const double A = read<Value::alpha>(rd);
    rd.end_group();
    return A + 0.5;
  }

  template <class Reader>
  static double beta(Reader& rd) {
    double sum = read<Value::beta>(rd);
    rd.end_group();
    {
      const double D = read<Value::D>(rd);
      rd.end_group();
      const double half = 0.5 * D;
      sum = sum + half * half;
    }
    {
      const double D = read<Value::D>(rd),
                   x_gi = read<Value::x_gi>(rd),
                   y_gl = read<Value::y_gl>(rd);
      rd.end_group();
      sum = sum - (D * x_gi) * y_gl;
    }
    {
      const double D = read<Value::D>(rd),
                   x_hj = read<Value::x_hj>(rd),
                   y_hl = read<Value::y_hl>(rd);
      rd.end_group();
      sum = sum - (D * x_hj) * y_hl;
    }
    {
      const double D = read<Value::D>(rd),
                   x_fk = read<Value::x_fk>(rd),
                   y_fl = read<Value::y_fl>(rd);
      rd.end_group();
      sum = sum - (D * x_fk) * y_fl;
    }
    {
      const double D = read<Value::D>(rd), r = read<Value::r>(rd), s = read<Value::s>(rd);
      rd.end_group();
      sum = sum - (D * r) * s;
    }
    {
      const double xx_gi = read<Value::xx_gi>(rd), yy_gl = read<Value::yy_gl>(rd);
      rd.end_group();
      sum = sum + xx_gi * yy_gl;
    }
    {
      const double x_gi = read<Value::x_gi>(rd),
                   y_gl = read<Value::y_gl>(rd),
                   x_hj = read<Value::x_hj>(rd),
                   y_hl = read<Value::y_hl>(rd);
      rd.end_group();
      sum = sum + ((x_gi * y_gl) * x_hj) * y_hl;
    }
    {
      const double x_gi = read<Value::x_gi>(rd),
                   y_gl = read<Value::y_gl>(rd),
                   x_fk = read<Value::x_fk>(rd),
                   y_fl = read<Value::y_fl>(rd);
      rd.end_group();
      sum = sum + ((x_gi * y_gl) * x_fk) * y_fl;
    }
    {
      const double x_gi = read<Value::x_gi>(rd),
                   y_gl = read<Value::y_gl>(rd),
                   r = read<Value::r>(rd),
                   s = read<Value::s>(rd);
      rd.end_group();
      sum = sum + (((x_gi + x_gi) * y_gl) * r) * s;
    }
    {
      const double xx_hj = read<Value::xx_hj>(rd), yy_hl = read<Value::yy_hl>(rd);
      rd.end_group();
      sum = sum + (0.5 * xx_hj) * yy_hl;
    }
    {
      const double x_hj = read<Value::x_hj>(rd),
                   y_hl = read<Value::y_hl>(rd),
                   x_fk = read<Value::x_fk>(rd),
                   y_fl = read<Value::y_fl>(rd);
      rd.end_group();
      sum = sum + ((x_hj * y_hl) * x_fk) * y_fl;
    }
    {
      const double x_hj = read<Value::x_hj>(rd),
                   y_hl = read<Value::y_hl>(rd),
                   r = read<Value::r>(rd),
                   s = read<Value::s>(rd);
      rd.end_group();
      sum = sum + ((x_hj * y_hl) * r) * s;
    }
    {
      const double rr = read<Value::rr>(rd), ss = read<Value::ss>(rd);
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

// The two ways of running the step, between which CAVI::update_tau chooses:
// keys at once, and key after key under `debug`, where every key takes the
// checked path at its turn. Both store the same values in the same order and
// give the same lines and the same fault at the same point. Calling thread
// only.
//
// Key after key: every key's values computed at its turn.
void update_tau_key_after_key(CAVI& m);
// Keys at once: when every key owns its cell and the pool runs more than one
// thread, the values are computed at once beforehand and stored in key order;
// otherwise as key after key.
void update_tau_keys_at_once(CAVI& m);

}  // namespace velkora
