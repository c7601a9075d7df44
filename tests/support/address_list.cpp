// Address lists read back as Postfix's tokenizer reads them.
#include "support/address_list.h"

#include <cstring>

namespace {

bool splits_outside_quotes(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || std::strchr("()<>,;:\\\"[]", c) != nullptr;
}

} // namespace

// Postfix's tokenizer takes commas outside quotes as separators, drops comments in parentheses,
// reads angle brackets as a route address, and blanks between atoms are lost; inside quotes a
// backslash takes the next byte as it is. A domain literal after '@' is taken whole.
std::vector<std::string> read_address_list(const std::string &data, std::string *problem)
{
    std::vector<std::string> addresses;
    std::string current;
    bool after_at = false;
    for (std::size_t i = 0; i < data.size(); i++) {
        char c = data[i];
        if (c == '"') {
            std::size_t j = i + 1;
            for (; j < data.size() && data[j] != '"'; j++) {
                if (data[j] == '\\' && j + 1 < data.size())
                    j++;
                current += data[j];
            }
            if (j == data.size()) {
                *problem = "an unclosed quote";
                return {};
            }
            i = j;
        } else if (c == ',') {
            addresses.push_back(current);
            current.clear();
            after_at = false;
        } else if (c == '[' && after_at && data.find(']', i) != std::string::npos) {
            std::size_t end = data.find(']', i);
            current += data.substr(i, end - i + 1);
            i = end;
        } else if (splits_outside_quotes(c)) {
            *problem = "byte " + std::to_string(static_cast<unsigned char>(c)) + " outside quotes in: " + data;
            return {};
        } else {
            after_at = after_at || c == '@';
            current += c;
        }
    }
    addresses.push_back(current);
    for (const std::string &address : addresses) {
        if (address.empty()) {
            *problem = "an empty address in: " + data;
            return {};
        }
    }
    return addresses;
}
