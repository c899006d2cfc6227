// Limits this process's address space to what it maps now plus some room, so that a later
// allocation really fails (std::bad_alloc, a null pointer from the C allocators). For death tests,
// whose child is the process limited.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace quillmere::testing {

// What the process has mapped now (VmSize), in bytes.
inline std::uint64_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

inline void limit_address_space_to_room_of(std::uint64_t room_bytes) {
    const std::uint64_t limit = address_space_in_use() + room_bytes;
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
}

}  // namespace quillmere::testing
