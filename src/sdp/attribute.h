#pragma once
// SDP attribute lines ("a=" + text). The reader types the AES67/RAVENNA attributes this
// device understands and keeps everything else as a generic name/value attribute. A typed
// name whose value does not read is kept as a generic attribute flagged invalid, so the
// document still parses and the line is written back exactly as it came.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdp {

class attribute {
public:
    virtual ~attribute() = default;
    virtual const std::string& name() const = 0;
    // Built from the fields on each call.
    virtual std::string value() const = 0;

    bool valid() const { return valid_; }

    // name, then ":" and the value when the value is not empty ("a=" is the caller's).
    std::string to_string() const;
    // to_string() appended to out (the document writer's path).
    void append_to(std::string& out) const;

    // text: what follows "a=", without line end. Never throws for bad content.
    static std::shared_ptr<attribute> parse(const std::string& text);

    // Predicates take the attribute last so that callers can bind the name and search a list.
    static bool is(const std::string& name, std::shared_ptr<attribute> attr);
    static bool is_valid(const std::string& name, std::shared_ptr<attribute> attr);

protected:
    explicit attribute(bool valid) : valid_(valid) {}
    // value() appended to out; the classes write their fields straight into it.
    virtual void append_value(std::string& out) const { out += value(); }

private:
    bool valid_;
};

using attribute_ptr = std::shared_ptr<attribute>;
using attribute_list = std::vector<attribute_ptr>;

namespace detail {
// attribute::parse over a view of the text (the document reader's path).
attribute_ptr parse_attribute(std::string_view text);
}  // namespace detail

// Any attribute without a class of its own, and typed names whose value did not read.
class basic_attribute : public attribute {
public:
    basic_attribute(const std::string& name, const std::string& value, bool valid);
    basic_attribute(std::string&& name, std::string&& value, bool valid);
    const std::string& name() const override { return name_; }
    std::string value() const override { return value_; }

protected:
    void append_value(std::string& out) const override { out += value_; }

private:
    std::string name_;
    std::string value_;
};

class rtpmap_attribute : public attribute {
public:
    // channels: 65535 when the line carries no channel count (0 is written as none too).
    static constexpr std::uint16_t no_channels = 65535;

    rtpmap_attribute(std::uint16_t payload_type, const std::string& encoding, const std::string& clock_rate,
                     std::uint16_t channels);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    // True for a valid rtpmap carrying this payload type (compared as 16-bit values).
    static bool is_payload_type(short payload_type, std::shared_ptr<attribute> attr);

    std::uint16_t payload_type;
    std::string encoding;
    std::string clock_rate;  // digits as read
    std::uint16_t channels;
};

class sync_time_attribute : public attribute {
public:
    explicit sync_time_attribute(std::uint64_t sync_time);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::uint64_t sync_time;
};

class framecount_attribute : public attribute {
public:
    framecount_attribute(std::uint64_t min_frames, std::uint64_t max_frames);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::uint64_t min_frames;
    std::uint64_t max_frames;
};

class midi_pre_attribute : public attribute {
public:
    static constexpr std::uint16_t no_port = 65535;
    static constexpr std::uint16_t default_port = 5040;

    midi_pre_attribute(std::uint16_t port, std::uint32_t id, const std::vector<std::uint32_t>& list);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::uint16_t midi_port() const { return port == no_port ? default_port : port; }

    std::uint16_t port;
    std::uint32_t id;
    std::vector<std::uint32_t> list;
};

class midi_pre2_attribute : public attribute {
public:
    using entry = std::pair<std::uint32_t, std::uint32_t>;
    // Stands for an entry that did not read; written as nothing.
    static constexpr entry bad_entry{0xffffffffu, 0xffffffffu};

    midi_pre2_attribute(std::uint16_t port, const std::vector<entry>& pairs);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::uint16_t port;
    std::vector<entry> pairs;
};

class palign_attribute : public attribute {
public:
    explicit palign_attribute(std::uint32_t alignment);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::uint32_t alignment;
};

class AES67_ptime_attribute : public attribute {
public:
    explicit AES67_ptime_attribute(float ptime);
    // The duration of samples at rate (Hz), written from the exact ratio with nine
    // significant digits (48 samples at 44100 Hz: 1.08843537), not from the float's
    // rounding (1.08843541); ptime holds the nearest float for readers.
    AES67_ptime_attribute(std::uint32_t samples, std::uint32_t rate);
    // A value read as text: written again from the text's own decimal value (nine
    // significant digits), not from ptime's.
    AES67_ptime_attribute(float ptime, std::string exact);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    float ptime;  // milliseconds

private:
    std::string exact_;  // the text of an exact ratio; empty: written from ptime
};

// num / den (den not 0) as "%.9g" writes it, computed from the integers: the digits are
// those of the exact ratio, rounded half to even.
std::string exact_ratio_text(std::uint64_t num, std::uint64_t den);

class AES67_maxptime_attribute : public attribute {
public:
    explicit AES67_maxptime_attribute(float maxptime);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    float maxptime;  // milliseconds
};

class AES67_mediaclk_attribute : public attribute {
public:
    explicit AES67_mediaclk_attribute(std::uint64_t offset);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::uint64_t offset;
};

class AES67_ts_refclk_attribute : public attribute {
public:
    // A traceable clock has domain 0 and gmid 0.
    AES67_ts_refclk_attribute(bool traceable, std::uint32_t domain, std::uint64_t gmid);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    bool traceable;
    std::uint32_t domain;
    // Octet i of the written identity sits in bits 8i..8i+7 (first octet least significant).
    std::uint64_t gmid;
};

class ASIO_clock_attribute : public attribute {
public:
    explicit ASIO_clock_attribute(std::uint16_t asio_clock);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::uint16_t asio_clock;
};

class group_attribute : public attribute {
public:
    // A DUP pair: the identification tags of the two media sections.
    group_attribute(const std::string& first_mid, const std::string& second_mid);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::string first_mid;
    std::string second_mid;
};

class source_filter_attribute : public attribute {
public:
    // Valid only for an inclusive IN IP4 filter with one source.
    source_filter_attribute(const std::string& mode, const std::string& net_type, const std::string& addr_type,
                            const std::string& dest_address, const std::string& src_address);
    const std::string& name() const override;
    std::string value() const override;

protected:
    void append_value(std::string& out) const override;

public:
    std::string mode;
    std::string net_type;
    std::string addr_type;
    std::string dest_address;
    std::string src_address;
};

}  // namespace sdp
