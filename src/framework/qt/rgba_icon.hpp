#pragma once
// A raw image as the application hands icons around.

#include <cstdint>
#include <vector>

namespace velq::shell {

// Rows from the top, 4 bytes a pixel (red, green, blue, alpha).
struct RgbaIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

}  // namespace velq::shell
