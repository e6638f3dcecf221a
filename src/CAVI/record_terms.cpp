// The store of the per-record term tables: its growth, on huge pages for
// large tables where the system grants them.
#include "record_terms.hpp"

#include <sys/mman.h>

namespace velkora {

void RecordTermStore::grow(std::size_t bytes) {
  data_.reset();
  bytes_ = 0;
  const bool huge = bytes >= 2 * kHugePage;
  const std::size_t alignment = huge ? kHugePage : kAlignment;
  const std::size_t size = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
  data_ = std::unique_ptr<std::byte, Release>(
      static_cast<std::byte*>(::operator new(size, std::align_val_t{alignment})), Release{alignment});
  // A hint only: where it is refused or unsupported the pages stay small.
  if (huge) static_cast<void>(::madvise(data_.get(), size, MADV_HUGEPAGE));
  bytes_ = size;
}

}  // namespace velkora
