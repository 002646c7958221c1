#pragma once
// Compression recipes: one image file in, an optimised file at the output path, by running one or
// two tools of the tool directory with fixed arguments.
//
// Every recipe returns the bytes of its last tool run (standard output after success, standard
// error after a standard-error failure, nothing after a run failure or when no tool ran) and an
// error; what matters to the caller is the file at the output path. The output path may be the
// input path itself. Relative paths are made absolute against the working directory before they
// reach a tool, because the tools run in the tool directory. Execute logs tool failures; the AVIF
// and JPEG XL recipes also log their tools' remarks and their verdict on a result. Nothing is
// cleaned up after a failure. Stateless: the tools come from the runner given.

#include <memory>
#include <string>
#include <string_view>

#include "vorlin/img/exec.hpp"
#include "vorlin/protocol/image_format.hpp"
#include "vorlin/util/error.hpp"

namespace vorlin::img {

using protocol::ImageFormat;

// pngquant-mod IN --output=OUT --quality=10-98 -f
Result<std::string> Pngquant(const ToolRunner& tools, const std::string& fullPath,
                             const std::string& outputPath);
// advpng -z -3 FILE (rewrites FILE)
Result<std::string> Advpng(const ToolRunner& tools, const std::string& fullPath);
// advdef -z -3 FILE (rewrites FILE)
Result<std::string> Advdef(const ToolRunner& tools, const std::string& fullPath);

// PNG: pngquant-mod, then advdef on the output when the input (as read before any tool ran)
// carries a colour-space chunk, else advpng. Exit code 99 of pngquant-mod (quality not reached)
// goes on to the lossless step; any other failure stops. An unreadable input fails with the read
// error before any tool runs.
Result<std::string> CompressPng(const ToolRunner& tools, const std::string& fullPath,
                                const std::string& outputPath);

// JPEG: cjpeg-mod delivers the image on its standard output, written to the output path (created
// or truncated, mode 0666 less the umask) only after the tool has ended.
Result<std::string> Cjpeg(const ToolRunner& tools, const std::string& fullPath,
                          const std::string& outputPath);

// cjpeg-mod as above at another -quality (the quality search's candidates).
Result<std::string> CjpegAt(const ToolRunner& tools, const std::string& fullPath,
                            const std::string& outputPath, const std::string& quality);

// GIF: gifsicle; a failure whose text holds "too many colors" is a success.
Result<std::string> Gifsicle(const ToolRunner& tools, const std::string& fullPath,
                             const std::string& outputPath);

// The conversions below take the input's format as detected (img/format.hpp) and never look at
// the content for it again.

// WebP from a PNG or JPEG (cwebp) or a GIF (gif2webp), chosen by the input's format; any other
// format fails with "unsupported format for webp compressions" and runs no tool. A failure whose
// text holds "bytes" is a success (both tools report their result on standard error).
Result<std::string> CompressWebp(const ToolRunner& tools, ImageFormat format,
                                 const std::string& inputPath, const std::string& outputPath,
                                 bool lossless);

// avifenc and cjxl, unlike the seven tools above, are judged by what they do, not by what they
// say: both pass the warnings of the libraries that read their input on to standard error (libpng
// on a colour profile it does not like, "iCCP: known incorrect sRGB profile"), so a conversion
// succeeds when the tool exits with status 0 and leaves a result that decodes, by the format's
// reference library (libavif, libjxl), to the pixel size of the picture it was given. What they
// wrote on standard error goes to the console log, a line each, naming the image. The input must
// first decode whole with our own decoders: a damaged (or too large) file fails with "unreadable
// image: " and the decoder's error before any tool runs (the tools would make up a damaged file's
// missing part and exit 0). The run-failure
// text ends with the tool's last line of standard error (see ExecuteWithNotes).

// AVIF (avifenc, lossy) from a PNG or JPEG. A GIF holding one frame is first decoded by our own
// decoder into a private temporary PNG, which avifenc reads. An animated GIF is refused with
// "animated gif: not converted to avif" before any tool runs: AVIF sequences are not written, and
// keeping one frame would lose the animation. Any other format fails with "unsupported format
// for avif compressions" and runs no tool.
Result<std::string> CompressAvif(const ToolRunner& tools, ImageFormat format,
                                 const std::string& inputPath, const std::string& outputPath);

// JPEG XL (cjxl): a JPEG is transcoded losslessly (djxl gives back the very same JPEG bytes); a
// PNG or a still GIF is encoded losslessly, pixel for pixel (a GIF's result has its logical
// screen's size). An animated GIF is refused with "animated gif: not converted to jxl" before any
// tool runs (cjxl makes frames without a delay into layers of one picture). Any other format
// fails with "unsupported format for jxl compressions" and runs no tool.
Result<std::string> CompressJxl(const ToolRunner& tools, ImageFormat format,
                                const std::string& inputPath, const std::string& outputPath);

// The encoders of a quality search (img/quality_search.hpp): each output's recipe with its one
// lossy setting free, the rest of its command line as above. Steps run from 0, the smallest and
// farthest result, to Steps() - 1, the closest: JPEG cjpeg-mod's -quality 20..100; PNG
// pngquant-mod's --quality=0-Q for Q 10..100 (fewest colours that reach Q; the chosen candidate
// then gets the recipe's lossless step); WebP cwebp's (or, for a still GIF, gif2webp -lossy's)
// -q 0..100; AVIF avifenc's cq-level 63..0; JPEG XL cjxl's --distance from 15 down to 0.1 (a
// JPEG's pixels re-encoded). Lossless() writes the output's answer when no step is close enough:
// the PNG recipe's lossless step on the original, lossless WebP, JPEG XL's lossless recipe;
// JPEG and AVIF have none (the original stays). Outputs without a lossy setting have no steps and
// only that answer: lossless WebP, a GIF kept a GIF (gifsicle without --lossy) and an animated
// GIF to WebP (gif2webp lossless), whose other frames the metric would not see.
class TunableEncoder {
  public:
    virtual ~TunableEncoder() = default;
    virtual int Steps() const = 0;
    // The step tried first: the fixed recipe's own setting where it has one, so that a target
    // its result meets never ends on more bytes than it.
    virtual int FirstStep() const { return Steps() / 2; }
    // The lossless answer is tried before any step, as a candidate like the others (a JPEG's
    // lossless JPEG XL, often smaller than lossy ones near it).
    virtual bool LosslessFirst() const { return false; }
    // The setting of `step` as the tool spells it, for the log: "-quality 84".
    virtual std::string Describe(int step) const = 0;
    // Writes the candidate of `step` at `outputPath` (a fresh temporary file).
    virtual Result<std::string> Encode(int step, const std::string& outputPath) const = 0;
    // Completes the chosen candidate, its pixels unchanged (nothing for most outputs).
    virtual Result<std::string> Finish(const std::string& /*outputPath*/) const { return {}; }
    // Writes the lossless answer at `outputPath`; false (nothing written) when there is none.
    virtual Result<bool> Lossless(const std::string& outputPath) const = 0;
};

// The encoder of the output format named `outputFormat` (img/output_formats.hpp) for an input of
// `format`. Reads the input first where its recipe does (AVIF, JPEG XL: a damaged picture fails
// with "unreadable image: ", an animated GIF is refused as there), once for all candidates.
Result<std::unique_ptr<TunableEncoder>> MakeTunableEncoder(const ToolRunner& tools,
                                                           std::string_view outputFormat,
                                                           ImageFormat format,
                                                           const std::string& inputPath);

}  // namespace vorlin::img
