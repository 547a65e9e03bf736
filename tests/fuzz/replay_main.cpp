// Replays inputs through a fuzz target without the fuzzing engine: every file named, and every
// file in every directory named. A target aborts on a broken invariant, so a clean exit means
// every input passed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
	std::vector<std::filesystem::path> inputs;
	for (int i = 1; i < argc; i++) {
		std::filesystem::path p(argv[i]);
		if (std::filesystem::is_directory(p)) {
			for (const auto &e : std::filesystem::directory_iterator(p))
				if (e.is_regular_file())
					inputs.push_back(e.path());
		} else {
			inputs.push_back(p);
		}
	}
	if (inputs.empty()) {
		fprintf(stderr, "no inputs\n");
		return 1;
	}
	std::sort(inputs.begin(), inputs.end());
	for (const auto &p : inputs) {
		std::ifstream in(p, std::ios::binary);
		std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
					std::istreambuf_iterator<char>());
		printf("%s\n", p.filename().c_str());
		fflush(stdout);
		LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
	}
	printf("%zu inputs replayed\n", inputs.size());
	return 0;
}
