// PNG pictures as the tests look at them: 0xRRGGBB pixels, and what a person
// would read off the demonstration client's picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace picture {

struct Image {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint32_t> pixels;  // row after row; empty when the file could not be read

    std::uint32_t at(unsigned x, unsigned y) const { return pixels[std::size_t{y} * width + x]; }
};

Image read_png(const std::string& path);

// The colours of the four corners, just inside the frame, in the order
// top-left, top-right, bottom-left, bottom-right.
struct Corners {
    std::uint32_t top_left = 0;
    std::uint32_t top_right = 0;
    std::uint32_t bottom_left = 0;
    std::uint32_t bottom_right = 0;
    bool operator==(const Corners&) const = default;
};
Corners corners(const Image& image);

// Which way the white arrow points: "up", "down", "left", "right", or
// "none" when there is no arrow-shaped white area.
std::string arrow(const Image& image);

}  // namespace picture
