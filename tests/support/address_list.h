// A reader of address lists as an MTA's address parser reads them, for checking the form of final recipients.
#pragma once

#include <string>
#include <vector>

// Address-list text (an "OK" answer's data, a line of the "-t" list) read as Postfix reads an
// address list: each address in its internal (unquoted) form. Empty, with *problem set, where a
// byte outside quotes would make Postfix split the address, drop part of it, or read it as
// something else.
std::vector<std::string> read_address_list(const std::string &data, std::string *problem);
