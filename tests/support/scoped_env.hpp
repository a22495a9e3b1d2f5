//===----------------------------------------------------------------------===//
// Test support: environment variables set for one scope, restored afterwards.
//===----------------------------------------------------------------------===//

#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace bk {
namespace test {

//! Sets or unsets variables and puts every one of them back as it was when destroyed
class ScopedEnv {
public:
	ScopedEnv() = default;
	ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> variables) {
		for (auto &variable : variables) {
			Set(variable.first, variable.second);
		}
	}
	~ScopedEnv() {
		for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
			if (it->was_set) {
				::setenv(it->name.c_str(), it->value.c_str(), 1);
			} else {
				::unsetenv(it->name.c_str());
			}
		}
	}
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

	void Set(const std::string &name, const std::string &value) {
		Save(name);
		::setenv(name.c_str(), value.c_str(), 1);
	}
	void Unset(const std::string &name) {
		Save(name);
		::unsetenv(name.c_str());
	}

private:
	struct Saved {
		std::string name;
		bool was_set;
		std::string value;
	};
	void Save(const std::string &name) {
		auto current = std::getenv(name.c_str());
		saved.push_back(Saved {name, current != nullptr, current ? current : ""});
	}
	std::vector<Saved> saved;
};

} // namespace test
} // namespace bk
