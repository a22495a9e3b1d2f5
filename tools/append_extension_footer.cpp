// Appends DuckDB's 512-byte extension metadata footer to a built library file.
//
// The footer is what DuckDB's loader reads from the end of a .duckdb_extension file:
// eight 32-byte fields stored last-to-first (magic value, platform, DuckDB version,
// extension version, ABI type, three unused), followed by a 256-byte signature area.
// Our builds are unsigned, so the signature area stays zero.
//
// usage: append_extension_footer <file> <platform> <duckdb version> <extension version> <abi type>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr std::size_t FIELD_SIZE = 32;
constexpr std::size_t FIELD_COUNT = 8;
constexpr std::size_t SIGNATURE_SIZE = 256;
constexpr const char *MAGIC_VALUE = "4";

bool PutField(std::array<char, FIELD_SIZE * FIELD_COUNT> &metadata, std::size_t field, const std::string &value) {
	if (value.size() > FIELD_SIZE) {
		std::cerr << "footer field too long (at most 32 bytes): " << value << "\n";
		return false;
	}
	// field 0 is stored last, field 7 first
	auto offset = (FIELD_COUNT - 1 - field) * FIELD_SIZE;
	std::memcpy(metadata.data() + offset, value.data(), value.size());
	return true;
}

} // namespace

int main(int argc, char **argv) {
	if (argc != 6) {
		std::cerr << "usage: " << argv[0] << " <file> <platform> <duckdb version> <extension version> <abi type>\n";
		return 2;
	}
	std::array<char, FIELD_SIZE * FIELD_COUNT> metadata {};
	if (!PutField(metadata, 0, MAGIC_VALUE) || !PutField(metadata, 1, argv[2]) || !PutField(metadata, 2, argv[3]) ||
	    !PutField(metadata, 3, argv[4]) || !PutField(metadata, 4, argv[5])) {
		return 2;
	}
	std::array<char, SIGNATURE_SIZE> signature {};

	std::ofstream out(argv[1], std::ios::binary | std::ios::app);
	out.write(metadata.data(), metadata.size());
	out.write(signature.data(), signature.size());
	out.close();
	if (!out) {
		std::cerr << "could not append the footer to " << argv[1] << "\n";
		return 1;
	}
	return 0;
}
