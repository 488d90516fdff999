#pragma once

// The data of one entry of a checked archive, inflated and checked against its size and CRC as it
// goes. Internal to platform/zip/.

#include "platform/zip/ZipDirectory.h"

#include <functional>
#include <memory>

struct libdeflate_decompressor;

namespace zipread {

class EntryUnpacker {
public:
    explicit EntryUnpacker(const ArchiveDirectory &archive);
    ~EntryUnpacker();
    EntryUnpacker(const EntryUnpacker &) = delete;
    EntryUnpacker &operator=(const EntryUnpacker &) = delete;

    // Hands the entry's data to `write` in order, in pieces of bounded size. Throws ZipError
    // when the data is shorter or longer than its header says, damaged, or fails its CRC; what
    // `write` received by then is not to be used.
    using Sink = std::function<void(const char *data, qint64 length)>;
    void unpack(const Entry &e, const Sink &write);

private:
    struct DecompressorDeleter {
        void operator()(libdeflate_decompressor *d) const;
    };

    const ArchiveDirectory &m_archive;
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> m_inflater;
};

} // namespace zipread
