// Every output format over real pictures: photographs, artwork with and without alpha and colour
// profiles, palette, grey and 16-bit PNGs, still and animated GIFs, from Debian's packages
// (scripts/setup installs them), plus the kinds they lack made from them with ImageMagick, and a
// few damaged files. Nothing may fail but an animated GIF to AVIF or JPEG XL (refused on purpose)
// and the damaged files; every result must decode, by a decoder that is not ours, to the
// picture's size.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sample_images.hpp"
#include "support/log_capture.hpp"
#include "support/real_tools.hpp"
#include "support/temp_dir.hpp"
#include "vorlin/img/decode.hpp"
#include "vorlin/img/format.hpp"
#include "vorlin/img/output_formats.hpp"
#include "vorlin/img/png_chunk.hpp"
#include "vorlin/util/platform/process.hpp"

namespace vorlin::img {
namespace {

using vorlin::testing::RealToolDir;

namespace fs = std::filesystem;
namespace t = vorlin::testing;

// Runs one of Debian's programs (ImageMagick, the decoders) by its full path, outside the tool
// directory; judged by the files it leaves, since several of them remark on standard error.
std::string RunProgram(const std::string& program, const std::vector<std::string>& args) {
    auto [child, err] = platform::RunAndCapture(program, args, "");
    if (err) return err.Text();
    if (child.status.signaled || child.status.code != 0) return program + " failed: " + child.err;
    return "";
}

constexpr const char* kConvert = "/usr/bin/convert";
const std::string kMate = "/usr/share/backgrounds/mate/";
const std::string kMagickDoc = "/usr/share/doc/imagemagick-6-common/html/images/";
const std::string kColorbox = "/usr/share/doc/libjs-jquery-colorbox/examples/";
const std::string kLightbox = "/usr/share/javascript/libjs-lightbox2/images/";

// A picture of a package, copied as it is or, for a big wallpaper, as a scaled copy.
struct Shipped {
    const char* package;
    std::string path;
    const char* name;
    const char* fit;  // ImageMagick geometry of the scaled copy; null: the file as shipped
};

const Shipped kShipped[] = {
    // Photographs: a wallpaper at full size, scaled copies of others (JPEG), small ones as shipped.
    {"mate-backgrounds", kMate + "nature/GreenMeadow.jpg", "meadow.jpg", nullptr},
    {"mate-backgrounds", kMate + "nature/LadyBird.jpg", "ladybird.jpg", "800x800>"},
    {"mate-backgrounds", kMate + "nature/Storm.jpg", "storm.jpg", "640x640>"},
    {"mate-backgrounds", kMate + "nature/FreshFlower.jpg", "flower.jpg", "640x640>"},
    {"libjs-jquery-colorbox", kColorbox + "content/daisy.jpg", "daisy.jpg", nullptr},
    {"libjs-jquery-colorbox", kColorbox + "content/marylou.jpg", "marylou.jpg", nullptr},
    {"libjs-jquery-colorbox", kColorbox + "content/ohoopee2.jpg", "ohoopee.jpg", nullptr},
    {"libjs-jquery-colorbox", kColorbox + "content/homer.jpg", "homer.jpg", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "bluebells_lin.jpg", "bluebells.jpg", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "configure.jpg", "configure.jpg", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "objects.jpg", "grey.jpg", nullptr},
    // Artwork: wallpapers with the colour profile libpng calls "known incorrect" (scaled copies
    // lose it, so the profile is put back: see MakeProfiled), with and without alpha.
    {"mate-backgrounds", kMate + "desktop/Ubuntu-Mate-Dark-no-logo.png", "mate-dark.png", nullptr},
    {"mate-backgrounds", kMate + "abstract/Spring.png", "spring.png", "640x640>"},
    {"imagemagick-6-doc", kMagickDoc + "wizard.png", "wizard.png", "50%"},
    {"imagemagick-6-doc", kMagickDoc + "logo.png", "logo.png", "25%"},
    {"imagemagick-6-doc", kMagickDoc + "t-shirt.png", "t-shirt.png", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "script.png", "script.png", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "logo-sm.png", "logo-sm.png", nullptr},
    // 16-bit, palette and grey PNGs.
    {"imagemagick-6-doc", kMagickDoc + "cylinder_shaded.png", "rgba16.png", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "piechart.png", "piechart16.png", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "rose-sigmoidal.png", "rgb16.png", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "radial-gradient.png", "grey16.png", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "julia-set.png", "julia-palette.png", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "granite.png", "granite-palette.png", nullptr},
    {"libjs-jquery-colorbox", kColorbox + "example1/images/controls.png", "palette-alpha.png",
     nullptr},
    {"libjs-lightbox2", kLightbox + "prev.png", "grey-alpha.png", nullptr},
    // Still and animated GIFs.
    {"imagemagick-6-doc", kMagickDoc + "smile.gif", "smile.gif", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "button.gif", "button.gif", nullptr},
    {"imagemagick-6-doc", kMagickDoc + "label.gif", "label.gif", nullptr},
    {"libjs-jquery-colorbox", kColorbox + "example1/images/loading.gif", "anim-colorbox.gif",
     nullptr},
    {"libjs-lightbox2", kLightbox + "loading.gif", "anim-lightbox.gif", nullptr},
};

// Kinds the packages lack, made with ImageMagick from the pictures above.
struct Made {
    const char* name;
    std::vector<std::string> args;  // "@name" stands for that picture's path in the corpus
};

const Made kMade[] = {
    {"interlaced.png", {"@logo-sm.png", "-interlace", "PNG", "@"}},
    {"progressive.jpg", {"@bluebells.jpg", "-interlace", "JPEG", "@"}},
    {"anim-made.gif",
     {"-delay", "20", "-loop", "0", "@bluebells.jpg", "(", "@bluebells.jpg", "-negate", ")", "(",
      "@bluebells.jpg", "-flop", ")", "-resize", "50%", "@"}},
    {"still-made.gif", {"@configure.jpg", "-resize", "50%", "@"}},
};

// Scaled copies and other kinds that carry the "known incorrect" sRGB profile of mate-dark.png.
const Made kProfiled[] = {
    {"mate-dark-small.png", {"@mate-dark.png", "-resize", "480x480>"}},
    {"palette-profiled.png", {"@granite-palette.png"}},
    {"rgba16-profiled.png", {"@rgba16.png"}},
};

// Damaged files: allowed to fail; a result they do give must still decode.
struct Damaged {
    const char* name;
    const char* from;
    double keep;  // the share of the file kept
};

const Damaged kDamaged[] = {
    {"truncated.jpg", "daisy.jpg", 0.6},
    {"truncated.png", "t-shirt.png", 0.5},
    {"truncated.gif", "anim-colorbox.gif", 0.5},
};

std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The ICC profile of a PNG's iCCP chunk, inflated; empty when it has none.
std::string IccProfile(const std::string& png) {
    std::span<const std::uint8_t> rest = Bytes(png).subspan(8);
    while (!rest.empty()) {
        auto [chunk, err] = ParsePNGChunk(rest);
        if (err) break;
        if (chunk.TypeName() == "iCCP") {
            const std::string data(reinterpret_cast<const char*>(chunk.Data().data()),
                                   chunk.Data().size());
            const size_t nul = data.find('\0');
            if (nul == std::string::npos || nul + 2 > data.size()) return "";
            const std::string packed = data.substr(nul + 2);
            std::string profile(1 << 20, '\0');
            uLongf size = profile.size();
            if (uncompress(reinterpret_cast<Bytef*>(profile.data()), &size,
                           reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK)
                return "";
            profile.resize(size);
            return profile;
        }
        rest = rest.subspan(chunk.Length());
    }
    return "";
}

// `png` with an iCCP chunk holding `profile` put right after IHDR (the file must have none).
std::string WithIccChunk(const std::string& png, const std::string& profile) {
    uLongf size = compressBound(profile.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(profile.data()), profile.size(), 9);
    packed.resize(size);
    const std::string data = std::string("icc\0\0", 5) + packed;
    const std::string type = "iCCP";
    PNGChunk chunk;
    EXPECT_FALSE(chunk.SetType(Bytes(type)));
    chunk.SetData(Bytes(data));
    const std::vector<std::uint8_t> raw = chunk.Bytes();
    const size_t afterIhdr = 8 + 25;
    return png.substr(0, afterIhdr) + std::string(raw.begin(), raw.end()) + png.substr(afterIhdr);
}

struct Picture {
    std::string name;
    std::string path;
    int width = 0, height = 0;  // of the intact picture
    bool animated = false;
    bool damaged = false;
};

class RealCorpus : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string tools = RealToolDir();
        for (const OutputFormat& format : OutputFormats()) {
            for (std::string_view tool : format.tools) {
                if (tool.empty()) continue;
                ASSERT_EQ(::access((tools + "/" + std::string(tool)).c_str(), X_OK), 0)
                    << "the real tool directory " << tools << " lacks " << tool
                    << ": run scripts/build (or tools/assemble DIR and set VORLIN_TOOLS_DIR)";
            }
        }
        for (const char* program :
             {kConvert, "/usr/bin/dwebp", "/usr/bin/webpmux", "/usr/bin/avifdec", "/usr/bin/djxl"})
            ASSERT_EQ(::access(program, X_OK), 0) << program << " is missing: run scripts/setup";
        fs::create_directories(dir_.Sub("corpus"));
        fs::create_directories(dir_.Sub("scratch"));
    }

    std::string CorpusPath(const std::string& name) const { return dir_.Sub("corpus/" + name); }

    // Expands "@name" to that corpus picture's path, and a lone "@" to `out`.
    std::vector<std::string> Expand(const std::vector<std::string>& args,
                                    const std::string& out) const {
        std::vector<std::string> v;
        for (const std::string& a : args) {
            if (a == "@")
                v.push_back(out);
            else if (a.size() > 1 && a[0] == '@')
                v.push_back(CorpusPath(a.substr(1)));
            else
                v.push_back(a);
        }
        return v;
    }

    void Add(const std::string& name, bool damaged = false, int width = 0, int height = 0) {
        Picture p;
        p.name = name;
        p.path = CorpusPath(name);
        const std::string bytes = t::ReadFile(p.path);
        p.damaged = damaged;
        if (!damaged) {
            const t::Decoded d = t::DecodeSample(bytes);
            ASSERT_TRUE(d.ok) << name << ": " << d.error;
            width = d.width;
            height = d.height;
        }
        p.width = width;
        p.height = height;
        if (!damaged && bytes.starts_with("GIF")) {
            auto [animated, err] = IsAnimatedGIF(Bytes(bytes));
            ASSERT_FALSE(err) << name << ": " << err.Text();
            p.animated = animated;
        }
        pictures_.push_back(p);
    }

    void BuildCorpus() {
        for (const Shipped& s : kShipped) {
            ASSERT_TRUE(fs::exists(s.path))
                << s.path << " is missing: install " << s.package << " (scripts/setup)";
            const std::string out = CorpusPath(s.name);
            if (s.fit) {
                std::vector<std::string> args = {s.path, "-resize", s.fit, out};
                ASSERT_EQ(RunProgram(kConvert, args), "") << s.name;
                ASSERT_TRUE(fs::exists(out)) << s.name;
            } else {
                fs::copy_file(s.path, out);
            }
            ASSERT_NO_FATAL_FAILURE(Add(s.name));
        }
        for (const Made& m : kMade) {
            const std::string out = CorpusPath(m.name);
            RunProgram(kConvert, Expand(m.args, out));
            ASSERT_TRUE(fs::exists(out)) << m.name;
            ASSERT_NO_FATAL_FAILURE(Add(m.name));
        }

        const std::string profile = IccProfile(t::ReadFile(CorpusPath("mate-dark.png")));
        ASSERT_FALSE(profile.empty()) << "mate-dark.png has lost its colour profile";
        const std::string iccFile = dir_.Sub("scratch/known-incorrect.icc");
        t::WriteFile(iccFile, profile);
        for (const Made& m : kProfiled) {
            const std::string out = CorpusPath(m.name);
            std::vector<std::string> args = Expand(m.args, out);
            args.insert(args.end(),
                        {"-profile", iccFile, "-define", "png:preserve-iCCP=true", out});
            RunProgram(kConvert, args);
            ASSERT_TRUE(fs::exists(out)) << m.name;
            ASSERT_EQ(IccProfile(t::ReadFile(out)), profile) << m.name << " lacks the profile";
            ASSERT_NO_FATAL_FAILURE(Add(m.name));
        }
        // The same profile with a rendering intent out of the ICC's range (libpng: "invalid
        // rendering intent"); ImageMagick will not write that, so the chunk is put in here.
        std::string badIntent = profile;
        badIntent.replace(64, 4, std::string("\0\1\0\0", 4));
        t::WriteFile(CorpusPath("bad-intent.png"),
                     WithIccChunk(t::ReadFile(CorpusPath("spring.png")), badIntent));
        ASSERT_NO_FATAL_FAILURE(Add("bad-intent.png"));

        for (const Damaged& d : kDamaged) {
            const std::string whole = t::ReadFile(CorpusPath(d.from));
            t::WriteFile(CorpusPath(d.name),
                         whole.substr(0, static_cast<size_t>(whole.size() * d.keep)));
            const t::Decoded intact = t::DecodeSample(whole);
            ASSERT_NO_FATAL_FAILURE(Add(d.name, true, intact.width, intact.height));
        }
    }

    // Empty when a result decodes, by Debian's decoders, to the picture's size; else what is
    // wrong. A WebP animation is decoded by its first frame, which may be smaller than its
    // canvas: the canvas is what must have the picture's size.
    std::string CheckResult(const std::string& format, const std::string& result, const Picture& p,
                            const std::string& scratch) {
        std::string png = result;
        std::optional<std::pair<int, int>> canvas;
        if (format == "webp_lossy" || format == "webp_lossless") {
            std::string still = result;
            const std::string webp = t::ReadFile(result);
            if (webp.find("ANMF") != std::string::npos) {
                // VP8X: 24-bit canvas width and height, each less one, little-endian.
                if (webp.size() < 30 || webp.compare(12, 4, "VP8X") != 0)
                    return "an animation without a canvas";
                auto u24 = [&](size_t at) {
                    return static_cast<int>(static_cast<unsigned char>(webp[at]) |
                                            static_cast<unsigned char>(webp[at + 1]) << 8 |
                                            static_cast<unsigned char>(webp[at + 2]) << 16) +
                           1;
                };
                canvas = {u24(24), u24(27)};
                still = scratch + ".frame.webp";
                RunProgram("/usr/bin/webpmux", {"-get", "frame", "1", result, "-o", still});
            }
            png = scratch + ".png";
            RunProgram("/usr/bin/dwebp", {"-quiet", still, "-o", png});
        } else if (format == "avif") {
            png = scratch + ".png";
            RunProgram("/usr/bin/avifdec", {"--depth", "8", result, png});
        } else if (format == "jxl") {
            // At 8 bits: djxl 0.7 cannot write out a 16-bit picture whose alpha has another depth.
            png = scratch + ".png";
            RunProgram("/usr/bin/djxl", {result, png, "--quiet", "--bits_per_sample=8"});
        }
        if (!fs::exists(png)) return "the result does not decode";
        const t::Decoded d = t::DecodeSample(t::ReadFile(png));
        if (!d.ok) return "the result does not decode: " + d.error;
        const auto [width, height] = canvas.value_or(std::pair{d.width, d.height});
        if (width != p.width || height != p.height)
            return "the result is " + std::to_string(width) + "x" + std::to_string(height) +
                   ", the picture " + std::to_string(p.width) + "x" + std::to_string(p.height);
        return "";
    }

    const ToolRunner tools_{RealToolDir()};
    t::TempDir dir_;
    t::LogCapture log_;
    std::vector<Picture> pictures_;
};

TEST_F(RealCorpus, EveryFormatSucceedsOnRealPictures) {
    ASSERT_NO_FATAL_FAILURE(BuildCorpus());

    struct Job {
        const Picture* picture;
        const OutputFormat* format;
        std::string error;  // the recipe's
        std::string check;  // what is wrong with a result
    };
    std::vector<Job> jobs;
    for (const Picture& p : pictures_) {
        for (const OutputFormat& f : OutputFormats()) jobs.push_back({&p, &f, "", ""});
    }
    // Two at a time, as the server would on two processors.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < jobs.size();) {
            Job& job = jobs[i];
            const Picture& p = *job.picture;
            const std::string tag =
                std::string(job.format->name.empty() ? "same" : job.format->name);
            const std::string out =
                dir_.Sub("out/" + tag + "/" + p.name) + std::string(job.format->suffix);
            fs::create_directories(fs::path(out).parent_path());
            const Error err = job.format->recipe(tools_, DetectFileFormat(p.path), p.path, out).err;
            if (err) {
                job.error = err.Text();
                continue;
            }
            job.check = CheckResult(std::string(job.format->name), out, p,
                                    dir_.Sub("scratch/" + tag + "-" + p.name));
        }
    };
    std::thread other(work);
    work();
    other.join();

    std::map<std::string, int> failed, refused, damagedFailed, succeeded;
    for (const Job& job : jobs) {
        const Picture& p = *job.picture;
        const std::string format =
            job.format->name.empty() ? "\"\"" : std::string(job.format->name);
        SCOPED_TRACE(p.name + " to " + format);
        if (job.error.empty()) {
            ++succeeded[format];
            EXPECT_EQ(job.check, "");
            EXPECT_FALSE(p.animated && (job.format->name == "avif" || job.format->name == "jxl"))
                << "an animated GIF must be refused";
            continue;
        }
        if (p.damaged) {
            ++damagedFailed[format];
        } else if (p.animated && (job.format->name == "avif" || job.format->name == "jxl")) {
            ++refused[format];
            EXPECT_NE(job.error.find("animated gif: not converted to"), std::string::npos)
                << job.error;
        } else {
            ++failed[format];
            ADD_FAILURE() << "failed: " << job.error.substr(0, 400);
        }
    }
    for (const OutputFormat& f : OutputFormats()) {
        const std::string format = f.name.empty() ? "\"\"" : std::string(f.name);
        std::printf(
            "%-14s %2zu pictures: %2d compressed, %2d failed, %d animated refused, "
            "%d damaged failed\n",
            format.c_str(), pictures_.size(), succeeded[format], failed[format], refused[format],
            damagedFailed[format]);
    }
    std::fflush(stdout);
}

}  // namespace
}  // namespace vorlin::img
