/*
 * Opens 7z archives, from a file or from memory, reads the header that lists their compressed
 * blocks and files, and then walks the entries in order with each file's decoded data.
 * read_archive checks the start header, loads the header it points to, and unpacks it for as long
 * as it is packed, up to a limit. read_header then parses it into a StreamsInfo, which places each
 * block's packed streams in the file and splits its output into per-file streams, and into a list
 * of Entry values. Parsing throws Damaged or Unsupported, which read_archive turns into errors.
 * Archive::walk decodes block after block, hands each entry to a callback through an EntryStream
 * that checks CRC-32, drains what the callback leaves unread, and may start decoders for later
 * blocks on other threads.
 */
#include "sevenz/archive.h"

#include "sevenz/blocks_ahead.h"
#include "sevenz/decoder.h"
#include "sevenz/lzma2_parallel.h"

#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace vorn::sevenz {

using detail::BindPair;
using detail::Coder;
using detail::Folder;
using detail::FolderDecoder;
using detail::PackRange;
using detail::Source;

namespace {

constexpr std::array<std::uint8_t, 6> SIGNATURE{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// The start header holds the signature, two version bytes, the CRC-32 of its last 20 bytes, and
// then the offset, size and CRC-32 of the main header. Offsets in the archive count from the end
// of this header.
constexpr std::uint64_t SIGNATURE_HEADER_SIZE = 32;
// Far beyond what a file list of a million entries needs, yet a bound on
// what a damaged header can make us hold in memory.
constexpr std::uint64_t MAX_HEADER_SIZE = std::uint64_t(256) << 20;
// Caps the file count (about four million), the coders in a block and the streams one coder may
// declare, so a damaged number fails early instead of driving large allocations.
constexpr std::uint64_t MAX_ENTRIES = std::uint64_t(1) << 22;
constexpr std::uint64_t MAX_CODERS = 16;
constexpr std::uint64_t MAX_CODER_STREAMS = 32;
// How many times the header may be packed inside itself before it is treated as damaged.
constexpr int MAX_HEADER_LEVELS = 4;
// The largest buffer used to read past data that a walk callback leaves unread.
constexpr std::size_t SKIP_BUFFER = 1 << 20;

constexpr std::uint32_t ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr std::uint32_t ATTRIBUTE_UNIX_EXTENSION = 0x8000;
// The file-type field of a Unix mode, written in octal as in st_mode.
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_REGULAR = 0100000;
constexpr std::uint32_t UNIX_DIRECTORY = 0040000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

// Property ids of the header format; they arrive as variable-length numbers and are read through
// Reader::id.
enum Id : std::uint8_t {
    END = 0x00,
    HEADER = 0x01,
    ARCHIVE_PROPERTIES = 0x02,
    ADDITIONAL_STREAMS_INFO = 0x03,
    MAIN_STREAMS_INFO = 0x04,
    FILES_INFO = 0x05,
    PACK_INFO = 0x06,
    UNPACK_INFO = 0x07,
    SUBSTREAMS_INFO = 0x08,
    SIZE = 0x09,
    CRC = 0x0A,
    FOLDER = 0x0B,
    CODERS_UNPACK_SIZE = 0x0C,
    NUM_UNPACK_STREAM = 0x0D,
    EMPTY_STREAM = 0x0E,
    EMPTY_FILE = 0x0F,
    ANTI = 0x10,
    NAME = 0x11,
    CREATION_TIME = 0x12,
    ACCESS_TIME = 0x13,
    MODIFICATION_TIME = 0x14,
    WIN_ATTRIBUTES = 0x15,
    ENCODED_HEADER = 0x17,
    START_POSITION = 0x18,
    PADDING = 0x19,
};

// The header parser reports through these; open() turns them into errors,
// so they never leave this file.
struct Damaged {
    std::string message;
};
struct Unsupported {
    std::string message;
};

[[noreturn]] void damaged(std::string message) { throw Damaged{std::move(message)}; }

// A cursor over a span of header bytes. Every read past the end throws Damaged, so the parsers
// need no length checks of their own.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }

    std::uint8_t byte() {
        if (pos_ >= data_.size()) damaged("the header ends too early");
        return data_[pos_++];
    }

    // The count of leading one bits in the first byte says how many little-endian bytes follow,
    // and the first byte's remaining low bits form the top of the value. E.g. for 0x85 0x10, the
    // top bit is set, so 0x10 is read as the low byte; the next bit is clear, so the high part is
    // 0x85 & 0x3F = 5, giving 0x510. A first byte of 0xFF is followed by eight full bytes.
    std::uint64_t number() {
        const std::uint8_t first = byte();
        std::uint8_t mask = 0x80;
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                const std::uint64_t high = first & (mask - 1U);
                return value | (high << (8 * i));
            }
            value |= std::uint64_t(byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }

    // A count of items that each take at least one header byte, so that a
    // damaged count cannot make us allocate more than the header could hold.
    std::uint64_t count(std::uint64_t limit, const char* what) {
        const std::uint64_t n = number();
        if (n > limit || n > remaining()) damaged(fmt::format("implausible number of {}: {}", what, n));
        return n;
    }

    // Property ids are written as numbers; only the small ones mean anything,
    // and reading a larger one as a byte would lose track of the header.
    std::uint64_t id() { return number(); }

    // A fixed four-byte little-endian value, as used for CRC-32s and attributes.
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(byte()) << (8 * i);
        return v;
    }

    std::span<const std::uint8_t> bytes(std::uint64_t n) {
        if (n > remaining()) damaged("the header ends too early");
        auto out = data_.subspan(pos_, std::size_t(n));
        pos_ += std::size_t(n);
        return out;
    }

    // Returns a reader limited to the next n bytes, which this reader moves past at once, so a
    // property that misreads its own content cannot run into the next one.
    Reader sub(std::uint64_t n) { return Reader(bytes(n)); }

    // For a property this parser does not use, its size comes first and that many bytes are passed
    // over.
    void skip_property() { bytes(number()); }
    void skip_rest() { pos_ = data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Bits are taken most significant first, with a new byte every eight: for n = 10, the bytes 0xA0
// 0x40 give 1,0,1,0,0,0,0,0 and then 0,1.
std::vector<bool> read_bits(Reader& in, std::size_t n) {
    std::vector<bool> bits(n);
    std::uint8_t current = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) current = in.byte();
        bits[i] = (current & (0x80 >> (i % 8))) != 0;
    }
    return bits;
}

std::vector<bool> read_defined(Reader& in, std::size_t n) {
    // A nonzero leading byte means every item is defined and no bit vector follows.
    if (in.byte() != 0) return std::vector<bool>(n, true);
    return read_bits(in, n);
}

// One CRC-32 per defined item, in item order; undefined items stay empty.
std::vector<std::optional<std::uint32_t>> read_digests(Reader& in, std::size_t n) {
    const std::vector<bool> defined = read_defined(in, n);
    std::vector<std::optional<std::uint32_t>> digests(n);
    for (std::size_t i = 0; i < n; ++i)
        if (defined[i]) digests[i] = in.u32();
    return digests;
}

// folder_packs holds, per block, the file ranges of its packed streams. The three substream
// vectors split each block's output into per-file data streams, flattened in block order.
struct StreamsInfo {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<std::vector<PackRange>> folder_packs;
    std::vector<std::uint64_t> substreams_per_folder;
    std::vector<std::uint64_t> substream_sizes;
    std::vector<std::optional<std::uint32_t>> substream_crcs;
};

void read_pack_info(Reader& in, StreamsInfo& info) {
    info.pack_pos = in.number();
    const std::uint64_t n = in.count(std::numeric_limits<std::uint64_t>::max(), "packed streams");
    bool have_sizes = false;
    for (;;) {
        const std::uint64_t id = in.id();
        if (id == END) break;
        if (id == SIZE) {
            info.pack_sizes.resize(n);
            for (auto& size : info.pack_sizes) size = in.number();
            have_sizes = true;
        } else if (id == CRC) {
            // The CRC-32s of the packed streams are read only to step over them.
            read_digests(in, n);
        } else {
            in.skip_property();
        }
    }
    // With no packed streams, the size list may be absent.
    if (!have_sizes && n > 0) damaged("the sizes of the packed streams are missing");
}

Folder read_folder(Reader& in, std::vector<std::uint64_t>& outputs_per_coder) {
    Folder folder;
    const std::uint64_t coders = in.number();
    if (coders == 0 || coders > MAX_CODERS) damaged(fmt::format("a block has {} coders", coders));
    std::uint64_t total_in = 0;
    std::uint64_t total_out = 0;
    for (std::uint64_t i = 0; i < coders; ++i) {
        // In the coder flag byte, the low four bits give the length of the method id, 0x10
        // announces explicit stream counts, 0x20 a property block, and 0x80 alternative methods.
        const std::uint8_t flags = in.byte();
        if (flags & 0x80) throw Unsupported{"the archive uses alternative coder methods"};
        const auto id = in.bytes(flags & 0x0F);
        std::uint64_t num_in = 1;
        std::uint64_t num_out = 1;
        if (flags & 0x10) {
            num_in = in.number();
            num_out = in.number();
            if (num_in > MAX_CODER_STREAMS || num_out > MAX_CODER_STREAMS)
                damaged("a coder has too many streams");
        }
        Coder coder;
        if (flags & 0x20) {
            const auto props = in.bytes(in.number());
            coder.props.assign(props.begin(), props.end());
        }
        auto method = detail::method_from_id(id);
        if (!method) throw Unsupported{method.error().message()};
        // Only coders with a single output are accepted, so total_out below equals the number of
        // coders.
        if (num_out != 1) throw Unsupported{"the archive uses a coder with several outputs"};
        coder.method = *method;
        coder.num_in = std::uint32_t(num_in);
        folder.coders.push_back(std::move(coder));
        total_in += num_in;
        total_out += num_out;
    }
    outputs_per_coder.push_back(total_out);
    if (total_out == 0 || total_in == 0) damaged("a block has no streams");
    // Bind pairs join all outputs but one to other coders' inputs; the output left unbound is the
    // block's final output, recorded as main_coder.
    for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
        const std::uint64_t in_index = in.number();
        const std::uint64_t out_index = in.number();
        if (in_index >= total_in || out_index >= total_out) damaged("a block has a bad bind pair");
        folder.bind_pairs.push_back(BindPair{std::uint32_t(in_index), std::uint32_t(out_index)});
    }
    for (std::uint32_t out = 0; out < total_out; ++out) {
        const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                       [out](const BindPair& pair) { return pair.out_index == out; });
        if (!bound) folder.main_coder = out;
    }
    if (total_in < total_out - 1) damaged("a block binds more streams than it has");
    // Inputs not fed by a bind pair are read from the file. E.g. one coder with four inputs plus
    // two with one each gives total_in 6 and total_out 3, so two bind pairs leave 6 - 2 = 4 packed
    // streams, whose indices are listed. When there is exactly one, it is the unbound input and
    // its index is not written.
    const std::uint64_t packed = total_in - (total_out - 1);
    if (packed == 1) {
        for (std::uint32_t i = 0; i < total_in; ++i) {
            const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                           [i](const BindPair& pair) { return pair.in_index == i; });
            if (!bound) {
                folder.packed_streams.push_back(i);
                break;
            }
        }
        if (folder.packed_streams.empty()) damaged("a block has no packed stream");
    } else {
        for (std::uint64_t i = 0; i < packed; ++i) {
            const std::uint64_t index = in.number();
            if (index >= total_in) damaged("a block has a bad packed stream index");
            folder.packed_streams.push_back(std::uint32_t(index));
        }
    }
    return folder;
}

void read_unpack_info(Reader& in, StreamsInfo& info) {
    if (in.id() != FOLDER) damaged("the block list is missing");
    const std::uint64_t n = in.count(std::numeric_limits<std::uint64_t>::max(), "blocks");
    // A nonzero byte here points to an additional stream that holds the coder list.
    if (in.byte() != 0) throw Unsupported{"the archive keeps its block list outside the header"};
    std::vector<std::uint64_t> outputs;
    info.folders.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) info.folders.push_back(read_folder(in, outputs));
    if (in.id() != CODERS_UNPACK_SIZE) damaged("the unpacked sizes are missing");
    for (Folder& folder : info.folders) {
        // One unpacked size per coder output, which with single-output coders is one per coder.
        folder.unpack_sizes.resize(folder.coders.size());
        for (auto& size : folder.unpack_sizes) size = in.number();
    }
    for (;;) {
        const std::uint64_t id = in.id();
        if (id == END) break;
        if (id == CRC) {
            auto digests = read_digests(in, info.folders.size());
            // A block's CRC-32, when present, covers the block's whole output.
            for (std::size_t i = 0; i < info.folders.size(); ++i) info.folders[i].crc = digests[i];
        } else {
            in.skip_property();
        }
    }
}

void read_substreams_info(Reader& in, StreamsInfo& info) {
    const std::size_t folders = info.folders.size();
    // Without a NUM_UNPACK_STREAM property, each block holds one file.
    info.substreams_per_folder.assign(folders, 1);
    std::uint64_t id = in.id();
    std::uint64_t total = folders;
    if (id == NUM_UNPACK_STREAM) {
        total = 0;
        for (auto& n : info.substreams_per_folder) {
            n = in.number();
            if (n > MAX_ENTRIES) damaged("implausible number of files in a block");
            total += n;
        }
        if (total > MAX_ENTRIES) damaged("implausible number of files");
        id = in.id();
    }
    // Every stream but the last of a block has its size written out.
    if (total - folders > in.remaining() && total > folders) damaged("implausible number of files");
    info.substream_sizes.reserve(total);
    const bool have_sizes = id == SIZE;
    for (std::size_t f = 0; f < folders; ++f) {
        const std::uint64_t n = info.substreams_per_folder[f];
        if (n == 0) continue;
        const std::uint64_t folder_size = info.folders[f].unpack_size();
        if (n > 1 && !have_sizes) damaged("the sizes of the files in a block are missing");
        std::uint64_t sum = 0;
        for (std::uint64_t k = 0; k + 1 < n; ++k) {
            const std::uint64_t size = in.number();
            // sum never exceeds folder_size, so this subtraction cannot wrap. The last file gets
            // what remains: a 100-byte block of three files with sizes 30 and 50 written gives 30,
            // 50 and 20.
            if (size > folder_size - sum) damaged("the files of a block are larger than the block");
            sum += size;
            info.substream_sizes.push_back(size);
        }
        info.substream_sizes.push_back(folder_size - sum);
    }
    if (have_sizes) id = in.id();

    // The CRC list covers only the streams whose digest is not already given by the block CRC.
    // That happens just for a block of one file with a CRC.
    std::size_t unknown = 0;
    for (std::size_t f = 0; f < folders; ++f) {
        const std::uint64_t n = info.substreams_per_folder[f];
        if (!(n == 1 && info.folders[f].crc)) unknown += std::size_t(n);
    }
    std::vector<std::optional<std::uint32_t>> digests;
    for (; id != END; id = in.id()) {
        if (id == CRC) digests = read_digests(in, unknown);
        else in.skip_property();
    }
    // Block CRCs and listed digests are merged into one per-stream sequence in block order, and a
    // stream without a listed digest gets none. E.g. with one block of one file with a CRC and one
    // of two files, the two listed digests go to the second block's files.
    std::size_t next = 0;
    for (std::size_t f = 0; f < folders; ++f) {
        const std::uint64_t n = info.substreams_per_folder[f];
        if (n == 1 && info.folders[f].crc) {
            info.substream_crcs.push_back(info.folders[f].crc);
            continue;
        }
        for (std::uint64_t k = 0; k < n; ++k, ++next)
            info.substream_crcs.push_back(next < digests.size() ? digests[next] : std::nullopt);
    }
}

// Checks that every block's packed streams lie inside the file and each
// block's coders form a chain we can decode.
void place_streams(StreamsInfo& info, std::uint64_t file_size) {
    // Packed data starts right after the start header, pack_pos bytes in, and each packed stream
    // follows the previous one. Every check compares a size with the room left, so no sum can
    // wrap.
    std::uint64_t offset = SIGNATURE_HEADER_SIZE;
    if (info.pack_pos > file_size - offset) damaged("the packed data lies beyond the end of the file");
    offset += info.pack_pos;
    std::vector<PackRange> ranges;
    for (std::uint64_t size : info.pack_sizes) {
        if (size > file_size - offset) damaged("the packed data lies beyond the end of the file (truncated?)");
        ranges.push_back(PackRange{offset, size});
        offset += size;
    }
    std::size_t next = 0;
    for (Folder& folder : info.folders) {
        // Blocks take the packed streams in order, as many as each declares.
        if (folder.packed_streams.size() > ranges.size() - next) damaged("a block lacks its packed streams");
        info.folder_packs.emplace_back(ranges.begin() + std::ptrdiff_t(next),
                                       ranges.begin() + std::ptrdiff_t(next + folder.packed_streams.size()));
        next += folder.packed_streams.size();
        if (auto checked = detail::check_folder(folder); !checked) {
            const std::string& message = checked.error().message();
            // check_folder's message decides the kind of failure: size limits and unsupported
            // methods are reported as unsupported, and anything else as damage.
            if (message.find("too large") != std::string::npos || message.find("unsupported") != std::string::npos)
                throw Unsupported{message};
            damaged(message);
        }
    }
}

// The parts come in this order, each at most once: a repeated or misplaced
// one would describe the data twice, and the file list could then be read
// against one description and unpacked against another.
StreamsInfo read_streams_info(Reader& in, std::uint64_t file_size) {
    StreamsInfo info;
    std::uint64_t id = in.id();
    if (id == PACK_INFO) {
        read_pack_info(in, info);
        id = in.id();
    }
    if (id == UNPACK_INFO) {
        read_unpack_info(in, info);
        id = in.id();
    }
    if (id == SUBSTREAMS_INFO) {
        read_substreams_info(in, info);
        id = in.id();
    } else {
        // Without substream info, every block is one file with the block's size and CRC.
        info.substreams_per_folder.assign(info.folders.size(), 1);
        for (const Folder& folder : info.folders) {
            info.substream_sizes.push_back(folder.unpack_size());
            info.substream_crcs.push_back(folder.crc);
        }
    }
    if (id != END) damaged(fmt::format("unexpected property {:#04x} in the stream list", id));
    // Placing needs both the pack info and the blocks, so it runs once the whole list is read.
    place_streams(info, file_size);
    return info;
}

// Unpaired surrogates become U+FFFD rather than failing the whole archive.
std::string utf16_to_utf8(std::span<const std::uint8_t> units) {
    std::string out;
    out.reserve(units.size() / 2);
    const std::size_t n = units.size() / 2;
    // Names are UTF-16 little-endian, two bytes per unit.
    auto unit = [&](std::size_t i) { return std::uint32_t(units[2 * i]) | std::uint32_t(units[2 * i + 1]) << 8; };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = unit(i);
        // A high surrogate followed by a low one forms one code point: 0xD83D and 0xDE00 give
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as four UTF-8 bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // Uses the shortest UTF-8 form: one byte below 0x80, two below 0x800, three below 0x10000,
        // and four above.
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> read_names(Reader& in, std::size_t count) {
    if (in.byte() != 0) throw Unsupported{"the archive keeps its file names outside the header"};
    // The names fill the whole property, each ended by a zero unit at an even offset. E.g. "a",
    // NUL, "bc", NUL gives two names; any bytes after the last terminator fail the check below.
    const auto data = in.bytes(in.remaining());
    if (data.size() % 2 != 0) damaged("the file names are cut off");
    std::vector<std::string> names;
    names.reserve(count);
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        if (names.size() == count) damaged("more file names than files");
        names.push_back(utf16_to_utf8(data.subspan(start, i - start)));
        start = i + 2;
    }
    if (names.size() != count || start != data.size()) damaged("the file names do not match the files");
    return names;
}

struct FileList {
    std::vector<Entry> entries;
};

// Times and start positions: which files have one, then 8 bytes for each.
// Not needed, but read through so that a damaged one is found.
void check_file_values(Reader& in, std::size_t n) {
    const std::vector<bool> defined = read_defined(in, n);
    if (in.byte() != 0) throw Unsupported{"the archive keeps file properties outside the header"};
    // Only the defined items have a value stored.
    in.bytes(8 * std::uint64_t(std::count(defined.begin(), defined.end(), true)));
}

FileList read_files_info(Reader& in, const StreamsInfo& streams) {
    const std::uint64_t n = in.count(MAX_ENTRIES, "files");
    // Files default to having data; EMPTY_STREAM marks those that do not.
    std::vector<bool> empty_stream(n, false);
    std::vector<bool> empty_file;
    std::vector<bool> anti;
    std::optional<std::vector<std::string>> names;
    std::vector<std::optional<std::uint32_t>> attributes(n);
    std::size_t empties = 0;
    for (;;) {
        const std::uint64_t type = in.id();
        if (type == END) break;
        // Each property is read from its own declared size and must use up
        // exactly that: a size that swallows the next property, or leaves
        // bytes over, is damage, not something to read around.
        Reader data = in.sub(in.number());
        switch (type) {
            case EMPTY_STREAM:
                empty_stream = read_bits(data, n);
                empties = std::size_t(std::count(empty_stream.begin(), empty_stream.end(), true));
                // Both count only the files without data, so they no longer fit.
                empty_file.clear();
                anti.clear();
                break;
            // EMPTY_FILE and ANTI hold one bit per file without data, not one per file, so they
            // are sized by the count from EMPTY_STREAM.
            case EMPTY_FILE: empty_file = read_bits(data, empties); break;
            case ANTI: anti = read_bits(data, empties); break;
            case NAME: names = read_names(data, n); break;
            case WIN_ATTRIBUTES: {
                const std::vector<bool> defined = read_defined(data, n);
                if (data.byte() != 0) throw Unsupported{"the archive keeps attributes outside the header"};
                for (std::size_t i = 0; i < n; ++i)
                    if (defined[i]) attributes[i] = data.u32();
                break;
            }
            case CREATION_TIME:
            case ACCESS_TIME:
            case MODIFICATION_TIME:
            case START_POSITION: check_file_values(data, n); break;
            case PADDING:
                while (data.remaining() > 0)
                    if (data.byte() != 0) damaged("the file list's padding is not zero");
                break;
            default: data.skip_rest(); break;  // a later writer's addition: not ours to read
        }
        if (data.remaining() != 0)
            damaged(fmt::format("property {:#04x} of the file list does not fill its declared size", type));
    }
    // Names are required whenever there are files.
    if (n > 0 && !names) damaged("the file list has no names");
    // Missing bits read as false, so a file without data and without an EMPTY_FILE bit is a
    // directory and is not anti.
    empty_file.resize(empties, false);
    anti.resize(empties, false);

    FileList list;
    list.entries.resize(n);
    // Files with data take the data streams in order, so the k-th file with data gets stream k.
    // Files without data take the next slots of empty_file and anti.
    std::size_t stream = 0;
    std::size_t empty = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Entry& entry = list.entries[i];
        if (names) entry.name = std::move((*names)[i]);
        entry.attributes = attributes[i];
        if (!empty_stream[i]) {
            if (stream >= streams.substream_sizes.size()) damaged("more files with data than data streams");
            entry.has_data = true;
            entry.size = streams.substream_sizes[stream];
            entry.crc = streams.substream_crcs[stream];
            ++stream;
        } else {
            entry.is_directory = !empty_file[empty];
            entry.is_anti = anti[empty];
            ++empty;
        }
    }
    // Every data stream must belong to a file, or the entries and streams would be misaligned.
    if (stream != streams.substream_sizes.size()) damaged("fewer files with data than data streams");
    return list;
}

struct Parsed {
    StreamsInfo streams;
    FileList files;
};

// As with the stream list, a fixed order with each part at most once.
Parsed read_header(Reader& in, std::uint64_t file_size) {
    Parsed parsed;
    std::uint64_t id = in.id();
    if (id == ARCHIVE_PROPERTIES) {
        while (in.id() != END) in.skip_property();
        id = in.id();
    }
    if (id == ADDITIONAL_STREAMS_INFO) {
        // Additional streams are parsed only for their checks, and the result is dropped.
        read_streams_info(in, file_size);
        id = in.id();
    }
    if (id == MAIN_STREAMS_INFO) {
        parsed.streams = read_streams_info(in, file_size);
        id = in.id();
    }
    if (id == FILES_INFO) {
        parsed.files = read_files_info(in, parsed.streams);
        id = in.id();
    }
    if (id != END) damaged(fmt::format("unexpected property {:#04x} in the header", id));
    // A header with data streams but no file list is damage; one with neither is an empty archive.
    if (parsed.files.entries.empty() && !parsed.streams.substream_sizes.empty())
        damaged("the archive has data but no file list");
    return parsed;
}

// Decodes a packed header into memory, growing with what actually comes
// out, so a damaged size cannot reserve more than the data yields.
std::vector<std::uint8_t> decode_header(Source& source, const StreamsInfo& info) {
    std::vector<std::uint8_t> out;
    for (std::size_t f = 0; f < info.folders.size(); ++f) {
        const Folder& folder = info.folders[f];
        // The limit is checked against what has already been unpacked, so the total over all
        // blocks stays within MAX_HEADER_SIZE.
        if (folder.unpack_size() > MAX_HEADER_SIZE - out.size()) damaged("the packed header is implausibly large");
        auto decoder = FolderDecoder::create(source, folder, info.folder_packs[f]);
        if (!decoder) damaged(decoder.error().full());
        const std::size_t start = out.size();
        std::uint64_t left = folder.unpack_size();
        while (left > 0) {
            // Reads at most 1 MiB at a time and cuts the vector back to what the decoder returned,
            // so the output grows only by decoded bytes.
            const std::size_t chunk = std::size_t(std::min<std::uint64_t>(left, 1 << 20));
            const std::size_t at = out.size();
            out.resize(at + chunk);
            auto got = (*decoder)->output().read(out.data() + at, chunk);
            if (!got) damaged(fmt::format("cannot unpack the header: {:#}", got.error()));
            // A read of zero before the declared size is reached means the data stops early;
            // without this check the loop would never end.
            if (*got == 0) damaged("the packed header is truncated");
            out.resize(at + *got);
            left -= *got;
        }
        // The CRC-32 covers only this block's output, from `start`.
        if (folder.crc && lzma_crc32(out.data() + start, out.size() - start, 0) != *folder.crc)
            damaged("CRC-32 mismatch in the packed header");
    }
    return out;
}

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Bytes are taken from the last to the first, so p[0] ends up lowest: 01 02 00 00 00 00 00 00
    // gives 0x0201.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

// Kept alive by the Archive: walk decodes from `source`, using the placement in `streams`, in the
// order of `entries`.
struct Archive::Contents {
    std::unique_ptr<Source> source;
    StreamsInfo streams;
    std::vector<Entry> entries;
};

std::optional<std::uint32_t> Entry::unix_mode() const {
    // Writers that set 0x8000 keep a Unix mode in the upper 16 bits: 0x81A48000 gives 0x81A4,
    // which is octal 0100644, a regular file.
    if (!attributes || (*attributes & ATTRIBUTE_UNIX_EXTENSION) == 0) return std::nullopt;
    return *attributes >> 16;
}

bool Entry::is_symlink() const {
    // A Windows reparse point counts as a link even without a Unix mode.
    if (attributes && (*attributes & ATTRIBUTE_REPARSE_POINT)) return true;
    const auto mode = unix_mode();
    return mode && (*mode & UNIX_TYPE_MASK) == UNIX_SYMLINK;
}

bool Entry::is_special() const {
    if (attributes && (*attributes & ATTRIBUTE_REPARSE_POINT)) return true;
    const auto mode = unix_mode();
    if (!mode) return false;
    const std::uint32_t type = *mode & UNIX_TYPE_MASK;
    // Some writers leave the type bits empty; that says nothing special.
    return type != 0 && type != UNIX_REGULAR && type != UNIX_DIRECTORY;
}

Archive::Archive(std::unique_ptr<Contents> contents) : contents_(std::move(contents)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

const std::vector<Entry>& Archive::entries() const { return contents_->entries; }

namespace {

Result<std::unique_ptr<Archive::Contents>> read_archive(std::unique_ptr<Source> source) {
    const std::uint64_t file_size = source->size();
    std::array<std::uint8_t, SIGNATURE_HEADER_SIZE> start{};
    // Checking the length first keeps the 32-byte read below inside the file.
    if (file_size < SIGNATURE_HEADER_SIZE) return Error("not a 7z archive (the file is too short)");
    if (auto read = source->read_at(0, start); !read) return std::move(read).error();
    if (!std::equal(SIGNATURE.begin(), SIGNATURE.end(), start.begin())) return Error("not a 7z archive");
    // Only major version 0 is read; the minor version is not checked.
    if (start[6] != 0) return Error::format("unsupported 7z format version {}.{}", start[6], start[7]);
    // The start-header CRC covers bytes 12 to 31, which hold the next header's offset, size and
    // CRC-32.
    if (lzma_crc32(start.data() + 12, 20, 0) != load_le32(start.data() + 8))
        return Error("damaged 7z archive: CRC-32 mismatch in the start header");
    const std::uint64_t next_offset = load_le64(start.data() + 12);
    const std::uint64_t next_size = load_le64(start.data() + 20);
    const std::uint32_t next_crc = load_le32(start.data() + 28);

    auto contents = std::make_unique<Archive::Contents>();
    // A next-header size of zero means an archive with no files: no header is read and entries
    // stays empty.
    if (next_size == 0) {
        contents->source = std::move(source);
        return contents;
    }
    const std::uint64_t room = file_size - SIGNATURE_HEADER_SIZE;
    // Each value is compared with the room left, so offset plus size cannot wrap.
    if (next_offset > room || next_size > room - next_offset)
        return Error("damaged 7z archive: the header lies beyond the end of the file (truncated?)");
    if (next_size > MAX_HEADER_SIZE) return Error("damaged 7z archive: the header is implausibly large");
    std::vector<std::uint8_t> header(next_size);
    if (auto read = source->read_at(SIGNATURE_HEADER_SIZE + next_offset, header); !read)
        return std::move(read).error();
    if (lzma_crc32(header.data(), header.size(), 0) != next_crc)
        return Error("damaged 7z archive: CRC-32 mismatch in the header");

    try {
        // Each pass parses `header`. A plain header ends the loop; a packed one describes blocks
        // whose output replaces `header` for the next pass. Levels 0 to 3 may unpack, so at most
        // four decodings happen before level 4 fails.
        for (int level = 0;; ++level) {
            Reader in(header);
            const std::uint64_t id = in.id();
            if (id == HEADER) {
                Parsed parsed = read_header(in, file_size);
                if (in.remaining() != 0) damaged("the header goes on after its end");
                contents->streams = std::move(parsed.streams);
                contents->entries = std::move(parsed.files.entries);
                break;
            }
            if (id != ENCODED_HEADER) damaged("the header has an unknown form");
            if (level == MAX_HEADER_LEVELS) damaged("the header is packed too many times");
            StreamsInfo packed;
            try {
                packed = read_streams_info(in, file_size);
                if (in.remaining() != 0) damaged("the header goes on after its end");
            } catch (const Unsupported& unsupported) {
                // An encrypting method shows up as the word in the message; this turns it into a
                // clearer cause for the caller.
                if (unsupported.message.find("encrypted") != std::string::npos)
                    throw Unsupported{"the archive's headers are encrypted; passwords are not supported"};
                throw;
            }
            // The reader over the old header is not used after this, since each pass builds a new
            // one.
            header = decode_header(*source, packed);
        }
    } catch (const Damaged& failure) {
        // Every parsing failure becomes an error here, so Damaged and Unsupported never leave this
        // file.
        return Error("damaged 7z archive: " + failure.message);
    } catch (const Unsupported& failure) {
        return Error(failure.message);
    } catch (const std::bad_alloc&) {
        return Error("not enough memory for the archive's headers");
    }
    contents->source = std::move(source);
    return contents;
}

}  // namespace

Result<Archive> Archive::open(const std::filesystem::path& path) {
    auto source = detail::open_file_source(path);
    if (!source) return std::move(source).error();
    auto contents = read_archive(std::move(*source));
    if (!contents) return std::move(contents).error();
    return Archive(std::move(*contents));
}

Result<Archive> Archive::open_memory(std::vector<std::uint8_t> bytes) {
    auto contents = read_archive(detail::memory_source(std::move(bytes)));
    if (!contents) return std::move(contents).error();
    return Archive(std::move(*contents));
}

EntryStream::EntryStream(const Entry& entry, detail::Stream* source)
    : entry_(&entry), source_(source), remaining_(source ? entry.size : 0) {}

Result<void> EntryStream::fail(Error error) {
    failed_ = true;
    error_ = error;
    return error;
}

Result<std::size_t> EntryStream::read(std::span<std::uint8_t> buffer) {
    // Once a read has failed, every later read returns the same error.
    if (failed_) return *error_;
    // An empty entry is complete at once: a CRC-32 recorded for it must be
    // that of no data.
    if (remaining_ == 0 && entry_->crc && crc_ != *entry_->crc)
        return fail(Error::format("CRC-32 mismatch in {} (the data is damaged)", entry_->name)).error();
    if (remaining_ == 0 || buffer.empty()) return std::size_t(0);
    const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), remaining_));
    auto got = source_->read(buffer.data(), n);
    // A decoder error and an early end both mark the stream broken, so the walk stops instead of
    // reading further from a failed decoder.
    if (!got || *got == 0) {
        broken_ = true;
        Error error = got ? Error("the data ends early") : std::move(got).error();
        return fail(std::move(error).context("cannot decode {}", entry_->name)).error();
    }
    // The CRC-32 runs over every byte handed out and is compared once the entry has been read in
    // full. A mismatch fails the stream but does not mark it broken, so the walk can go on to the
    // next entry.
    crc_ = lzma_crc32(buffer.data(), *got, crc_);
    remaining_ -= *got;
    if (remaining_ == 0 && entry_->crc && crc_ != *entry_->crc)
        return fail(Error::format("CRC-32 mismatch in {} (the data is damaged)", entry_->name)).error();
    return got;
}

Result<void> Archive::walk(const WalkCallback& callback) {
    const StreamsInfo& streams = contents_->streams;
    detail::Source& source = *contents_->source;
    // Declared first: every decoder below uses it until it goes.
    const auto share = std::make_shared<detail::DecodeShare>(detail::parallel_settings());
    const detail::ParallelSettings& settings = share->settings;
    // Decoding ahead needs at least two threads; otherwise nothing is started ahead.
    const std::size_t blocks_ahead = settings.threads >= 2 ? settings.blocks_ahead : 0;
    const std::size_t folders = streams.folders.size();
    // first_stream[f] is the index of block f's first data stream in substream_sizes: blocks of 2,
    // 0 and 3 files give 0, 2, 2, 5.
    std::vector<std::size_t> first_stream(folders + 1, 0);
    for (std::size_t f = 0; f < folders; ++f)
        first_stream[f + 1] = first_stream[f] + std::size_t(streams.substreams_per_folder.at(f));

    std::deque<std::pair<std::size_t, std::unique_ptr<detail::BlockAhead>>> ahead;
    std::size_t next_ahead = 0;  // the first folder not yet looked at for decoding ahead
    // Blocks after `current` start on threads of their own while budget and
    // the number of blocks ahead allow. Only LZMA gives a thread enough to
    // do: stored blocks would only be copied twice. A block whose decoder
    // cannot be made ends it: the walk meets that failure when it gets there.
    auto start_ahead = [&](std::size_t current) {
        // Never looks again at blocks already considered, or at those up to the current one.
        next_ahead = std::max(next_ahead, current + 1);
        while (ahead.size() < blocks_ahead && next_ahead < folders) {
            const std::size_t g = next_ahead;
            const detail::Folder& block = streams.folders[g];
            const std::size_t n = std::size_t(streams.substreams_per_folder[g]);
            const bool compressed = std::any_of(block.coders.begin(), block.coders.end(), [](const detail::Coder& c) {
                return c.method == detail::Method::Lzma || c.method == detail::Method::Lzma2;
            });
            // Blocks with no files, without LZMA or LZMA2, or smaller than min_piece are passed
            // over and decoded later in the walk itself.
            if (n == 0 || !compressed || block.unpack_size() < settings.min_piece) {
                ++next_ahead;
                continue;
            }
            // Keeps the slice of sizes taken below from running past the list.
            if (first_stream[g] + n > streams.substream_sizes.size()) break;
            auto lane = std::make_unique<detail::Lane>(share, true);
            auto made = FolderDecoder::create(source, block, streams.folder_packs[g], lane.get());
            if (!made) {
                next_ahead = folders;
                break;
            }
            std::vector<std::uint64_t> sizes(streams.substream_sizes.begin() + std::ptrdiff_t(first_stream[g]),
                                             streams.substream_sizes.begin() + std::ptrdiff_t(first_stream[g] + n));
            const std::uint64_t memory = (*made)->memory();
            ahead.emplace_back(g, std::make_unique<detail::BlockAhead>(std::move(*made), std::move(lane), memory,
                                                                       std::move(sizes)));
            ++next_ahead;
        }
    };

    std::unique_ptr<detail::BlockAhead> current_ahead;
    std::unique_ptr<detail::Lane> lane;
    std::unique_ptr<FolderDecoder> decoder;
    std::uint64_t charged = 0;  // the memory of `decoder`, held in the budget
    // Ends the current block, whether it was decoded ahead or here. The decoder goes first; then
    // its memory charge goes back to the shared budget under the mutex, and anything waiting on
    // `changed` is woken.
    auto close_block = [&] {
        current_ahead.reset();
        decoder.reset();
        if (lane) {
            {
                std::lock_guard lock(share->mutex);
                lane->give(charged);
            }
            share->changed.notify_all();
        }
        lane.reset();
        charged = 0;
    };
    // Whatever ends the walk, the block it is in gives its charge back.
    struct CloseOnExit {
        const decltype(close_block)& close;
        ~CloseOnExit() { close(); }
    } close_on_exit{close_block};
    detail::Stream* block_data = nullptr;
    std::vector<std::uint8_t> skip;
    std::size_t folder = 0;
    std::uint64_t left_in_folder = 0;  // data streams of `folder` not yet offered
    // Entries use data streams in order, block after block. Entries without data take none and get
    // an EntryStream with no source.
    for (const Entry& entry : contents_->entries) {
        detail::Stream* data = nullptr;
        if (entry.has_data) {
            // Loops until a block with files left is open, skipping blocks of zero files; a block
            // is closed only once all its streams have been offered.
            while (left_in_folder == 0) {
                if (block_data) {
                    close_block();
                    block_data = nullptr;
                    ++folder;
                }
                if (folder >= streams.folders.size()) return Error("damaged 7z archive: a file has no data stream");
                left_in_folder = streams.substreams_per_folder[folder];
                if (left_in_folder == 0) {
                    ++folder;
                    continue;
                }
                // A block started ahead sits at the queue's front, since the queue holds blocks in
                // rising order after the current one.
                if (!ahead.empty() && ahead.front().first == folder) {
                    current_ahead = std::move(ahead.front().second);
                    ahead.pop_front();
                    current_ahead->take_over();
                    block_data = current_ahead.get();
                } else {
                    lane = std::make_unique<detail::Lane>(share);
                    auto made = FolderDecoder::create(source, streams.folders[folder], streams.folder_packs[folder],
                                                      lane.get());
                    if (!made) return std::move(made).error().context("cannot decode {}", entry.name);
                    decoder = std::move(*made);
                    // The decoder's memory is charged to the shared budget under the mutex, and
                    // close_block gives it back.
                    charged = decoder->memory();
                    std::lock_guard lock(share->mutex);
                    lane->take(charged);
                    block_data = &decoder->output();
                }
                // With this block open, blocks after it may be started ahead.
                start_ahead(folder);
            }
            --left_in_folder;
            data = block_data;
        }
        EntryStream stream(entry, data);
        auto answer = callback(entry, stream);
        if (!answer) return std::move(answer).error();
        // Stop ends the walk without error, and close_on_exit still closes the block.
        if (*answer == WalkAction::Stop) return ok();
        // A decode failure during the callback's reads ends the walk with that error.
        if (stream.broken_) return *stream.error_;
        // Whatever the callback left unread is read and dropped, so the next entry of the same
        // block starts at its own data. The buffer grows to at most SKIP_BUFFER, or to the largest
        // remainder seen.
        while (stream.remaining_ > 0) {
            if (skip.size() < SKIP_BUFFER && skip.size() < stream.remaining_)
                skip.resize(std::size_t(std::min<std::uint64_t>(SKIP_BUFFER, stream.remaining_)));
            const std::size_t n = std::size_t(std::min<std::uint64_t>(skip.size(), stream.remaining_));
            auto got = data->read(skip.data(), n);
            if (!got) return std::move(got).error().context("cannot decode {}", entry.name);
            if (*got == 0) return Error::format("cannot decode {}: the data ends early", entry.name);
            stream.remaining_ -= *got;
        }
    }
    return ok();
}

}  // namespace vorn::sevenz
