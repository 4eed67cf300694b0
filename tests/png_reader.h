// PNG pictures as the tests look at them: 0xRRGGBB pixels, what a person
// would read off the demonstration client's picture, the corners every
// picture test expects, and the directory a test's pictures are written to.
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

// The corners the demonstration client and the test clients draw: red,
// green, blue and yellow from the top left, row by row.
constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kGreen = 0x00ff00;
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kYellow = 0xffff00;
constexpr Corners kUpright{kRed, kGreen, kBlue, kYellow};
// That picture turned a quarter turn clockwise (270 degrees counter-clockwise).
constexpr Corners kTurned270{kBlue, kRed, kYellow, kGreen};
// A quarter turn counter-clockwise.
constexpr Corners kTurned90{kGreen, kYellow, kRed, kBlue};
constexpr Corners kTurned180{kYellow, kBlue, kGreen, kRed};
constexpr Corners kMirrored{kGreen, kRed, kYellow, kBlue};  // columns reversed
constexpr Corners kFlipped{kBlue, kYellow, kRed, kGreen};   // rows reversed
// Columns reversed, then a quarter turn counter-clockwise.
constexpr Corners kMirroredTurned90{kRed, kBlue, kGreen, kYellow};
// Nothing shown: the panel is black.
constexpr Corners kBlack{};

// A fresh directory for one test's pictures, removed with every file in it
// when the test ends, however it ends.
class Pictures {
public:
    Pictures();
    ~Pictures();
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Which way the white arrow points: "up", "down", "left", "right", or
// "none" when there is no arrow-shaped white area.
std::string arrow(const Image& image);

}  // namespace picture
