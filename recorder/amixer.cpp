/*
 * Sets one ALSA mixer control from a command line and prints the control afterwards. amixer splits
 * a string into words, amixer_main picks the card and the command, and cset resolves the
 * identifier, then calls write_element and, on success, print_element. write_element reads the
 * control first and lets mixer_parse_values merge the text into the present values, so channels
 * that are not named keep theirs. Inner functions report negative error codes, which amixer_main
 * turns into 0 or 1; no state is kept between calls.
 */
#include "amixer.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Words after the leading "amixer", which has a place of its own in the arrays.
constexpr int kMaxWords = 9;
constexpr size_t kMaxWordLength = 99;
constexpr int kMaxCardIndex = 31;

struct Number {
    long long value;
    bool percent;
};

// A decimal number with an optional fraction (dropped) and an optional "%".
bool parse_number(const std::string& token, Number& number) {
    const char* text = token.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    number.value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) {
        return false;
    }
    // "3.9" gives 3 and "-1.5" gives -1. ".5" has already failed, as strtoll found no digits.
    if (*end == '.') {
        for (++end; *end >= '0' && *end <= '9'; ++end) {
        }
    }
    number.percent = *end == '%';
    if (number.percent) {
        ++end;
    }
    // Anything left over makes the token invalid, so "10dB" is refused rather than read as 10.
    return *end == '\0';
}

long long clamp(long long value, long long min, long long max) {
    return value < min ? min : (value > max ? max : value);
}

// Turns a token into a raw value within the element's range. `value` is left alone when the token
// is no number.
bool integer_value(const MixerElem& elem, const std::string& token, long long& value) {
    Number number{};
    if (!parse_number(token, number)) {
        return false;
    }
    if (number.percent) {
        const double range = static_cast<double>(elem.max - elem.min);
        // Percentages are rounded up: 50% of a range 0 to 31 is 15.5 and becomes 16.
        value = static_cast<long long>(
            std::ceil(static_cast<double>(elem.min) + range * static_cast<double>(number.value) * 0.01));
    } else {
        value = number.value;
    }
    // Out-of-range requests are limited, not refused: 150% gives the maximum.
    value = clamp(value, elem.min, elem.max);
    return true;
}

// Never fails: "off", "no" and unknown words all give 0, and a number gives 1 when it is above 0.
// "toggle" needs the channel's present value, so each channel flips by itself.
long long boolean_value(const std::string& token, long long current) {
    const char* text = token.c_str();
    if (strcasecmp(text, "on") == 0 || strcasecmp(text, "up") == 0 || strcasecmp(text, "yes") == 0) {
        return 1;
    }
    if (strcasecmp(text, "toggle") == 0) {
        return current > 0 ? 0 : 1;
    }
    Number number{};
    return parse_number(token, number) && number.value > 0 ? 1 : 0;
}

bool enumerated_value(const MixerElem& elem, const std::string& token, long long& value) {
    // Names are tried before numbers, so an item whose name is "2" is found by name. The match is
    // exact, including case.
    for (size_t i = 0; i < elem.items.size(); ++i) {
        if (elem.items[i] == token) {
            value = static_cast<long long>(i);
            return true;
        }
    }
    Number number{};
    // The test for an empty list also keeps the upper bound below from becoming -1.
    if (elem.items.empty() || !parse_number(token, number)) {
        return false;
    }
    // An index past the end selects the last item: "7" with three items gives 2.
    value = clamp(number.value, 0, static_cast<long long>(elem.items.size()) - 1);
    return true;
}

bool element_value(const MixerElem& elem, const std::string& token, long long current, long long& value) {
    switch (elem.type) {
        case MixerElemType::Boolean:
            value = boolean_value(token, current);
            return true;
        case MixerElemType::Integer:
        case MixerElemType::Integer64:
            return integer_value(elem, token, value);
        case MixerElemType::Enumerated:
            return enumerated_value(elem, token, value);
        case MixerElemType::Bytes: {
            Number number{};
            if (!parse_number(token, number)) {
                return false;
            }
            value = clamp(number.value, 0, 255);
            return true;
        }
    }
    return false;
}

// Keeps empty parts: "a,,b" gives three, and empty text gives one empty part. mixer_parse_values
// reads an empty part as "leave this channel", while amixer skips it as a repeated space.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// "numid=N" is read here; any other identifier (iface=, name=, index=,
// device=, subdevice=) by the library's own identifier parser.
int parse_element_id(const char* text, snd_ctl_elem_id_t* id) {
    if (std::strncmp(text, "numid=", 6) == 0) {
        char* end = nullptr;
        const long numid = std::strtol(text + 6, &end, 10);
        // ALSA numbers its elements from 1; a numid of 0 would mean a lookup by the other
        // identifier fields.
        if (end == text + 6 || *end != '\0' || numid < 1 || numid > INT32_MAX) {
            std::fprintf(stderr, "amixer: Invalid numid %d\n", static_cast<int>(numid));
            return -EINVAL;
        }
        snd_ctl_elem_id_set_numid(id, static_cast<unsigned>(numid));
        return 0;
    }
    return snd_ctl_ascii_elem_id_parse(id, text) < 0 ? -EINVAL : 0;
}

MixerElemType elem_type(snd_ctl_elem_type_t type) {
    switch (type) {
        case SND_CTL_ELEM_TYPE_BOOLEAN:
            return MixerElemType::Boolean;
        case SND_CTL_ELEM_TYPE_ENUMERATED:
            return MixerElemType::Enumerated;
        case SND_CTL_ELEM_TYPE_BYTES:
            return MixerElemType::Bytes;
        case SND_CTL_ELEM_TYPE_INTEGER64:
            return MixerElemType::Integer64;
        default:
            return MixerElemType::Integer;
    }
}

// ALSA keeps the channel values in a union, so the accessor has to match the element's type. `idx`
// must be below the element's count.
long long get_value(const snd_ctl_elem_value_t* value, MixerElemType type, unsigned idx) {
    switch (type) {
        case MixerElemType::Boolean:
            return snd_ctl_elem_value_get_boolean(value, idx);
        case MixerElemType::Enumerated:
            return snd_ctl_elem_value_get_enumerated(value, idx);
        case MixerElemType::Bytes:
            return snd_ctl_elem_value_get_byte(value, idx);
        case MixerElemType::Integer64:
            return snd_ctl_elem_value_get_integer64(value, idx);
        case MixerElemType::Integer:
            return snd_ctl_elem_value_get_integer(value, idx);
    }
    return 0;
}

// The narrowing casts lose nothing, since each value was either limited by element_value or read
// from the same element before.
void set_value(snd_ctl_elem_value_t* value, MixerElemType type, unsigned idx, long long v) {
    switch (type) {
        case MixerElemType::Boolean:
            snd_ctl_elem_value_set_boolean(value, idx, v);
            break;
        case MixerElemType::Enumerated:
            snd_ctl_elem_value_set_enumerated(value, idx, static_cast<unsigned>(v));
            break;
        case MixerElemType::Bytes:
            snd_ctl_elem_value_set_byte(value, idx, static_cast<unsigned char>(v));
            break;
        case MixerElemType::Integer64:
            snd_ctl_elem_value_set_integer64(value, idx, v);
            break;
        case MixerElemType::Integer:
            snd_ctl_elem_value_set_integer(value, idx, static_cast<long>(v));
            break;
    }
}

// The element as the value parser sees it, from its description and its
// present value (which `value` keeps for the write).
MixerElem describe(snd_ctl_t* ctl, snd_ctl_elem_info_t* info, snd_ctl_elem_value_t* value) {
    MixerElem elem{};
    elem.type = elem_type(snd_ctl_elem_info_get_type(info));
    elem.count = snd_ctl_elem_info_get_count(info);
    // 64-bit elements have limits of their own, with separate getters.
    if (elem.type == MixerElemType::Integer64) {
        elem.min = snd_ctl_elem_info_get_min64(info);
        elem.max = snd_ctl_elem_info_get_max64(info);
    } else {
        elem.min = snd_ctl_elem_info_get_min(info);
        elem.max = snd_ctl_elem_info_get_max(info);
    }
    if (elem.type == MixerElemType::Enumerated) {
        const unsigned items = snd_ctl_elem_info_get_items(info);
        for (unsigned i = 0; i < items; ++i) {
            // Each query returns the name of one item, so the item number is set before every
            // call. A failed query adds an empty name, which keeps list positions equal to item
            // numbers.
            snd_ctl_elem_info_set_item(info, i);
            elem.items.emplace_back(snd_ctl_elem_info(ctl, info) == 0 ? snd_ctl_elem_info_get_item_name(info) : "");
        }
    }
    for (unsigned i = 0; i < elem.count; ++i) {
        elem.current.push_back(get_value(value, elem.type, i));
    }
    return elem;
}

// Opens the card anew and reads the element back, so the output shows what the driver holds after
// the write, not what was asked for.
void print_element(const char* card, snd_ctl_elem_id_t* id) {
    snd_hctl_t* hctl = nullptr;
    if (snd_hctl_open(&hctl, card, 0) < 0 || snd_hctl_load(hctl) < 0) {
        std::fprintf(stderr, "amixer: Control %s open error\n", card);
        // Loading can fail after a successful open, and then the handle still has to be closed.
        if (hctl != nullptr) {
            snd_hctl_close(hctl);
        }
        return;
    }
    snd_hctl_elem_t* elem = snd_hctl_find_elem(hctl, id);
    snd_ctl_elem_info_t* info = nullptr;
    snd_ctl_elem_value_t* value = nullptr;
    // These live on the stack until the function returns and must not be freed.
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_value_alloca(&value);
    if (elem == nullptr || snd_hctl_elem_info(elem, info) < 0 || snd_hctl_elem_read(elem, value) < 0) {
        std::fprintf(stderr, "Could not find the specified element\n");
        snd_hctl_close(hctl);
        return;
    }
    char* ascii = snd_ctl_ascii_elem_id_get(id);
    std::printf("%s\n", ascii != nullptr ? ascii : "");
    // The library allocates this string and leaves it to the caller to free; free accepts a null
    // pointer.
    std::free(ascii);
    const snd_ctl_elem_type_t type = snd_ctl_elem_info_get_type(info);
    std::printf("  ; type=%s,access=%s%s,values=%u", snd_ctl_elem_type_name(type),
                snd_ctl_elem_info_is_readable(info) ? "r" : "-", snd_ctl_elem_info_is_writable(info) ? "w" : "-",
                snd_ctl_elem_info_get_count(info));
    if (type == SND_CTL_ELEM_TYPE_INTEGER) {
        std::printf(",min=%ld,max=%ld,step=%ld", snd_ctl_elem_info_get_min(info), snd_ctl_elem_info_get_max(info),
                    snd_ctl_elem_info_get_step(info));
    }
    std::printf("\n  : values=");
    for (unsigned i = 0; i < snd_ctl_elem_info_get_count(info); ++i) {
        std::printf("%s%lld", i == 0 ? "" : ",", get_value(value, elem_type(type), i));
    }
    std::printf("\n");
    // Closed last, because `elem` belongs to this handle.
    snd_hctl_close(hctl);
}

// Gives 0 or a negative error code. Once the control is open, every path out closes it.
int write_element(const char* card, snd_ctl_elem_id_t* id, const char* value_text) {
    snd_ctl_t* ctl = nullptr;
    int err = snd_ctl_open(&ctl, card, 0);
    if (err < 0) {
        std::fprintf(stderr, "amixer: Control %s open error: %s\n", card, snd_strerror(err));
        return err;
    }
    snd_ctl_elem_info_t* info = nullptr;
    snd_ctl_elem_value_t* value = nullptr;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_info_set_id(info, id);
    err = snd_ctl_elem_info(ctl, info);
    if (err < 0) {
        std::fprintf(stderr, "amixer: Cannot find the given element from control %s\n", card);
        snd_ctl_close(ctl);
        return err;
    }
    // The driver has completed the identifier, so it is copied back into the caller's `id`. The
    // read, the write and the later print_element then all name the same element.
    snd_ctl_elem_info_get_id(info, id);
    snd_ctl_elem_value_set_id(value, id);
    // Read before writing: the write carries all channels at once, so those not named in the text
    // need their present values.
    err = snd_ctl_elem_read(ctl, value);
    std::vector<long long> values;
    const MixerElem elem = err < 0 ? MixerElem{} : describe(ctl, info, value);
    // Nothing has been written at this point, so one bad token leaves every channel unchanged.
    if (err == 0 && !mixer_parse_values(elem, value_text, values)) {
        std::fprintf(stderr, "amixer: Invalid value '%s'\n", value_text);
        err = -EINVAL;
    }
    if (err == 0) {
        for (unsigned i = 0; i < elem.count; ++i) {
            set_value(value, elem.type, i, values[i]);
        }
        err = snd_ctl_elem_write(ctl, value);
        if (err < 0) {
            std::fprintf(stderr, "amixer: Control %s element write error: %s\n", card, snd_strerror(err));
        }
    }
    snd_ctl_close(ctl);
    // A positive result from the write also counts as success and becomes 0.
    return err < 0 ? err : 0;
}

}  // namespace

bool mixer_parse_values(const MixerElem& elem, const std::string& text, std::vector<long long>& values) {
    const std::vector<std::string> tokens = split(text, ',');
    // Starts from the present values. On a false return some channels may already be changed, so
    // the caller has to discard the result.
    values = elem.current;
    values.resize(elem.count, 0);
    for (unsigned channel = 0; channel < elem.count; ++channel) {
        // A single token applies to all channels; otherwise each channel takes its own, and tokens
        // beyond the count are ignored. From {10, 20}, "5" gives {5, 5}, ",7" gives {10, 7} and
        // "5," gives {5, 20}.
        const std::string& token = tokens.size() == 1 ? tokens[0] : (channel < tokens.size() ? tokens[channel] : "");
        if (token.empty()) {
            continue;
        }
        if (!element_value(elem, token, values[channel], values[channel])) {
            return false;
        }
    }
    return true;
}

int prompt_volume_level(int32_t alert_sound_volume) {
    // The volume x 1.27 with the fraction cut off, in exact integers.
    return static_cast<int>(static_cast<int64_t>(alert_sound_volume) * 127 / 100);
}

int cset(int argc, char** argv, const char* card) {
    if (argc < 2) {
        std::fprintf(stderr, "amixer: cset needs a control identifier and a value\n");
        return -EINVAL;
    }
    snd_ctl_elem_id_t* id = nullptr;
    // Stack memory that lasts until cset returns, long enough for both calls that use it.
    snd_ctl_elem_id_alloca(&id);
    if (parse_element_id(argv[0], id) < 0) {
        std::fprintf(stderr, "amixer: Wrong control identifier: %s\n", argv[0]);
        return -EINVAL;
    }
    // The element is printed only after a successful write, and trouble while printing does not
    // change the result.
    const int err = write_element(card, id, argv[1]);
    if (err == 0) {
        print_element(card, id);
    }
    return err;
}

int amixer_main(int argc, char** argv) {
    char card[16] = "default";
    int word = 1;
    // Options come before the command. When "-c" is given more than once, the last one counts.
    while (word < argc && argv[word][0] == '-') {
        if (std::strncmp(argv[word], "-c", 2) != 0) {
            std::fprintf(stderr, "amixer: Unknown option '%s'\n", argv[word]);
            return 1;
        }
        // Accepts "-c1" as well as "-c 1"; the second form moves `word` on to the number. A
        // missing number becomes empty text, which the check below refuses.
        const char* number = argv[word][2] != '\0' ? argv[word] + 2 : (word + 1 < argc ? argv[++word] : "");
        char* end = nullptr;
        const long index = std::strtol(number, &end, 10);
        if (end == number || *end != '\0' || index < 0 || index > kMaxCardIndex) {
            std::fprintf(stderr, "Invalid card number.\n");
            return 1;
        }
        std::snprintf(card, sizeof(card), "hw:%ld", index);
        ++word;
    }
    if (word >= argc) {
        std::fprintf(stderr, "amixer: No command given\n");
        return 1;
    }
    if (std::strcmp(argv[word], "cset") != 0) {
        std::fprintf(stderr, "amixer: Unknown command '%s'\n", argv[word]);
        return 1;
    }
    // Passes on what follows "cset". For "amixer -c 1 cset numid=3 50%", `word` is 3 and argc is
    // 6, so two arguments remain, starting at "numid=3".
    return cset(argc - word - 1, argv + word + 1, card) < 0 ? 1 : 0;
}

// Splits at spaces only, without quoting, so an argument cannot contain a space. A null pointer
// acts like empty text and ends in "No command given" with result 1.
int amixer(char* args) {
    // The words are copied because amixer_main takes writable char pointers, while the parts from
    // split last only as long as the loop.
    char words[kMaxWords + 1][kMaxWordLength + 1] = {"amixer"};
    char* argv[kMaxWords + 1] = {words[0]};
    int argc = 1;
    for (const std::string& word : split(args != nullptr ? args : "", ' ')) {
        if (word.empty()) {
            continue;
        }
        // Both limits are tested before the copy: index 9 is the last row, and 99 characters leave
        // one byte for the terminating zero.
        if (argc > kMaxWords || word.size() > kMaxWordLength) {
            std::fprintf(stderr, "amixer: command line too long: %s\n", args);
            return 1;
        }
        std::memcpy(words[argc], word.c_str(), word.size() + 1);
        argv[argc] = words[argc];
        ++argc;
    }
    return amixer_main(argc, argv);
}
