// Copies to and from a list address the client gave, as the kernel's
// copy_to_user and copy_from_user do: false (the kernel's EFAULT) when the
// address is null, does not fit a pointer, or is not mapped for the access,
// and never a fault in the device.
#pragma once

#include <cstddef>
#include <cstdint>

namespace omapemu {

bool copy_to_client(std::uint64_t to, const void* from, std::size_t size);
bool copy_from_client(void* to, std::uint64_t from, std::size_t size);

// Entry INDEX of a list of T at LIST.
template <typename T>
bool put_entry(std::uint64_t list, std::size_t index, const T& value) {
    return copy_to_client(list + index * sizeof(T), &value, sizeof(T));
}

template <typename T>
bool get_entry(std::uint64_t list, std::size_t index, T* value) {
    return copy_from_client(value, list + index * sizeof(T), sizeof(T));
}

}  // namespace omapemu
