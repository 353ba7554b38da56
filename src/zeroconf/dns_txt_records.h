#pragma once
// TXT record data (DNS RDATA): a sequence of length-prefixed character-strings.
// This system writes at most 127 bytes per string and 32767 bytes in total; a list that
// breaks either limit is rejected whole and the record stays empty.

#include <cstdint>
#include <string>
#include <vector>

namespace zeroconf {

class dns_txt_records {
public:
    static constexpr std::size_t max_string = 127;
    static constexpr std::size_t max_total = 32767;

    explicit dns_txt_records(const std::vector<std::string>& txt);
    virtual ~dns_txt_records();
    dns_txt_records(const dns_txt_records&) = delete;
    dns_txt_records& operator=(const dns_txt_records&) = delete;

    // Encodes txt, replacing earlier data. False when the list is rejected or memory is short.
    bool encoder(const std::vector<std::string>& txt);

    // Decodes size bytes of data into out; a string running past size ends the decoding.
    static bool parser(std::vector<std::string>& out, std::uint16_t size, const unsigned char* data);

    std::uint16_t size() const { return size_; }
    const unsigned char* data() const { return data_; }  // null when rejected

private:
    void clear();
    std::uint16_t size_ = 0;
    unsigned char* data_ = nullptr;  // malloc'd
};

}  // namespace zeroconf
