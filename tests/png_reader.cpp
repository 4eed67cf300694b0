#include "png_reader.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <unistd.h>

namespace picture {

namespace {

constexpr std::uint32_t kWhite = 0xffffff;

}  // namespace

Pictures::Pictures() {
    char dir[] = "/tmp/tiler-shim-pictures.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    dir_ = dir;
}

Pictures::~Pictures() {
    if (DIR* dir = opendir(dir_.c_str()); dir != nullptr) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                ::unlink(path(name).c_str());
            }
        }
        closedir(dir);
    }
    ::rmdir(dir_.c_str());
}

Image read_png(const std::string& path) {
    Image image;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        return image;
    }
    png.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr) == 0) {
        png_image_free(&png);
        return image;
    }
    image.width = png.width;
    image.height = png.height;
    image.pixels.resize(std::size_t{image.width} * image.height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = std::uint32_t{rgb[i * 3]} << 16 | std::uint32_t{rgb[i * 3 + 1]} << 8 | rgb[i * 3 + 2];
    }
    return image;
}

Corners corners(const Image& image) {
    if (image.pixels.empty()) {
        return {};
    }
    // A twentieth of the shorter side in: past the frame, inside the corner squares.
    unsigned in = (image.width < image.height ? image.width : image.height) / 20;
    unsigned right = image.width - 1 - in;
    unsigned bottom = image.height - 1 - in;
    return {image.at(in, in), image.at(right, in), image.at(in, bottom), image.at(right, bottom)};
}

// The arrow's head is much wider than its shaft, so the half of its
// bounding box that holds the head holds most of its white: the arrow points
// that way. Along the other axis the arrow is symmetric.
std::string arrow(const Image& image) {
    unsigned x0 = image.width;
    unsigned y0 = image.height;
    unsigned x1 = 0;
    unsigned y1 = 0;
    for (unsigned y = 0; y < image.height; ++y) {
        for (unsigned x = 0; x < image.width; ++x) {
            if (image.at(x, y) == kWhite) {
                x0 = x < x0 ? x : x0;
                y0 = y < y0 ? y : y0;
                x1 = x > x1 ? x : x1;
                y1 = y > y1 ? y : y1;
            }
        }
    }
    if (x0 > x1 || y0 > y1) {
        return "none";
    }
    double cx = (x0 + x1) / 2.0;
    double cy = (y0 + y1) / 2.0;
    long up = 0;
    long down = 0;
    long left = 0;
    long right = 0;
    for (unsigned y = y0; y <= y1; ++y) {
        for (unsigned x = x0; x <= x1; ++x) {
            if (image.at(x, y) != kWhite) {
                continue;
            }
            (y < cy ? up : down) += y == cy ? 0 : 1;
            (x < cx ? left : right) += x == cx ? 0 : 1;
        }
    }
    // One axis clearly lopsided (the head), the other balanced.
    auto lopsided = [](long a, long b) { return a > b * 3 / 2 || b > a * 3 / 2; };
    bool vertical = lopsided(up, down);
    bool horizontal = lopsided(left, right);
    if (vertical == horizontal) {
        return "none";
    }
    if (vertical) {
        return up > down ? "up" : "down";
    }
    return left > right ? "left" : "right";
}

}  // namespace picture
