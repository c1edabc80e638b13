#pragma once

#include <algorithm>
#include <memory>
#include <type_traits>

#include <unsupported/Eigen/CXX11/Tensor>

namespace kestova {

// Owns zero-initialised storage for a fixed-shape array; a base of OwnedArray so
// that the storage exists before the view on it is made.
template <typename real_type, std::size_t N>
struct FixedStorage {
  std::unique_ptr<real_type[]> storage{new real_type[N]()};
};

// An owned fixed-shape array that starts out zero. It is accessed through the
// same fixed-shape view type as caller memory, so every step indexes owned and
// viewed arrays alike (with compile-time strides). Copying copies the elements.
template <typename real_type, typename Sizes>
class OwnedArray : private FixedStorage<real_type, static_cast<std::size_t>(Sizes::total_size)>,
                   public Eigen::TensorMap<Eigen::TensorFixedSize<real_type, Sizes>> {
  static constexpr std::size_t N = static_cast<std::size_t>(Sizes::total_size);
  using Storage = FixedStorage<real_type, N>;
  using Map = Eigen::TensorMap<Eigen::TensorFixedSize<real_type, Sizes>>;

 public:
  OwnedArray() : Storage(), Map(Storage::storage.get(), Sizes()) {}
  OwnedArray(const OwnedArray &other) : Storage(), Map(Storage::storage.get(), Sizes()) {
    std::copy(other.data(), other.data() + N, this->data());
  }
  OwnedArray &operator=(const OwnedArray &other) {
    std::copy(other.data(), other.data() + N, this->data());
    return *this;
  }
  template <typename Other>
  OwnedArray &operator=(const Other &other) {
    Map::operator=(other);
    return *this;
  }
};

// Sets every element of a fixed-shape array (owned or a view) to zero in one
// fill of its memory.
template <typename Array>
void set_zero(Array &array) {
  using Scalar = std::remove_cv_t<std::remove_reference_t<decltype(*array.data())>>;
  std::fill_n(array.data(), array.size(), Scalar(0));
}

}  // namespace kestova
