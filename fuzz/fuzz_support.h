// A scratch root folder for the fuzz targets that read files, in memory
// when the system offers it, so each input costs no disk write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fuzz {

// The same folder for the whole process.
const std::filesystem::path& scratch_root();

// Replaces the file `name` in the scratch root with `data`.
void put_file(std::string_view name, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
