// cursor.cpp - decoding cursor payloads with every length checked against
// the payload before use.
#include "cursor.h"

#include <cstring>

#include "error.h"
#include "wire.h"

namespace kestrix {

namespace {

// Decodes one reply of a query result into a Cursor, bounding every read against the payload.
// decode_cursor_part first checks that the size area fits. It then reads the type codes and names
// for a first reply, and one size per value for every reply. DataReader walks the byte area behind
// the size area and throws through malformed on any overrun. Any mismatch between the header
// counts and the payload ends in Error with kProtocol.
[[noreturn]] void malformed(const char* what) {
    throw Error(Error::kProtocol, std::string("malformed cursor: ") + what);
}

// Walks the byte area.
class DataReader {
public:
    explicit DataReader(std::string_view data) : data_(data) {}
    std::string cstring() {
        // The name runs to the next NUL, and that NUL is consumed.
        size_t end = data_.find('\0', pos_);
        if (end == std::string_view::npos) malformed("unterminated name");
        std::string s(data_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return s;
    }
    std::string_view bytes(size_t n) {
        // Comparing n with the bytes left keeps pos_ + n from overflowing.
        if (n > data_.size() - pos_) malformed("value beyond payload");
        std::string_view s = data_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    bool at_end() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace

void decode_cursor_part(std::string_view payload, uint32_t rows, uint32_t columns, uint8_t flags,
                        bool first, Cursor& out) {
    if (columns == 0) {
        // The answer to a statement that returns nothing (run as a query): no
        // columns, no rows, no bytes.
        if (!first || rows != 0 || !payload.empty()) malformed("no columns");
        out.columns.clear();
        out.has_rowid = (flags & kReplyRowid) != 0;
        ++out.replies;
        return;
    }
    if (!first && columns != out.columns.size()) malformed("column count changed");
    // 64-bit arithmetic: rows * columns cannot wrap.
    uint64_t entries = uint64_t{rows} * columns + (first ? columns : 0);
    // For example, a first reply of 2 rows and 3 columns needs 9 entries, so 36 bytes must come
    // before the byte area.
    if (entries > payload.size() / 4) malformed("size area beyond payload");
    const auto* sizes = reinterpret_cast<const uint8_t*>(payload.data());
    // The byte area starts right after entries * 4 bytes of size entries.
    DataReader data(payload.substr(entries * 4));
    size_t next = 0;
    if (first) {
        out.columns.assign(columns, Column{});
        for (auto& c : out.columns) c.type = static_cast<int32_t>(get_u32(sizes + 4 * next++));
        for (auto& c : out.columns) c.name = data.cstring();
        out.has_table_names = (flags & kReplyTableNames) != 0;
        if (out.has_table_names)
            for (auto& c : out.columns) c.table = data.cstring();
        out.has_rowid = (flags & kReplyRowid) != 0;
        out.server_side = (flags & kReplyServerSide) != 0;
    }
    out.rows.reserve(out.rows.size() + rows);
    for (uint32_t r = 0; r < rows; ++r) {
        Row row;
        row.reserve(columns);
        for (uint32_t c = 0; c < columns; ++c) {
            auto size = static_cast<int32_t>(get_u32(sizes + 4 * next++));
            // -1 is SQL NULL; any other negative size is rejected.
            if (size == -1) {
                row.emplace_back(std::nullopt);
            } else if (size < 0) {
                malformed("negative value size");
            } else {
                row.emplace_back(std::in_place, data.bytes(static_cast<size_t>(size)));
            }
        }
        out.rows.push_back(std::move(row));
    }
    // Every byte of the byte area must be used, so leftover bytes are an error.
    if (!data.at_end()) malformed("trailing bytes");
    ++out.replies;
}

}  // namespace kestrix
