//===----------------------------------------------------------------------===//
// Test support: a program run as a child process with an environment of its own, its output
// kept in a file, and how it ended.
//===----------------------------------------------------------------------===//

#pragma once

#include "files.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bk {
namespace test {

//! Changes to a child's environment: a value sets the variable, nullopt removes it
using EnvChanges = std::map<std::string, std::optional<std::string>>;

//! How a child process ended, and what it wrote
struct ProcessResult {
	bool exited = false;
	int exit_code = -1;
	//! The signal that ended it; 0 when it exited
	int signal = 0;
	//! Whether the parent gave up waiting (and killed it)
	bool timed_out = false;
	std::string output;

	//! The lines that begin with `prefix`, without it
	std::vector<std::string> Lines(const std::string &prefix) const {
		std::vector<std::string> lines;
		size_t start = 0;
		while (start < output.size()) {
			auto end = output.find('\n', start);
			if (end == std::string::npos) {
				end = output.size();
			}
			auto line = output.substr(start, end - start);
			if (line.compare(0, prefix.size(), prefix) == 0) {
				lines.push_back(line.substr(prefix.size()));
			}
			start = end + 1;
		}
		return lines;
	}
	std::string Describe() const {
		std::string how = timed_out ? "timed out, killed"
		                  : exited  ? "exit code " + std::to_string(exit_code)
		                            : "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
		return how + "; output:\n" + output;
	}
};

//! Where a child's standard error goes
enum class ChildStderr {
	//! Into the output file, with its standard output
	WithOutput,
	//! Where this process's goes
	Inherited
};

//! A child process with its own environment; its standard output goes to a file (standard error
//! too, unless it is inherited), its standard input is /dev/null. Killed and reaped when destroyed.
class SpawnedProcess {
public:
	SpawnedProcess(const std::vector<std::string> &arguments, const EnvChanges &changes, std::string output_file_p,
	               const std::string &working_directory = std::string(),
	               ChildStderr child_stderr = ChildStderr::WithOutput)
	    : output_file(std::move(output_file_p)) {
		std::map<std::string, std::string> variables;
		for (char **entry = environ; entry && *entry; entry++) {
			std::string text(*entry);
			auto equals = text.find('=');
			if (equals != std::string::npos) {
				variables[text.substr(0, equals)] = text.substr(equals + 1);
			}
		}
		for (auto &change : changes) {
			if (change.second) {
				variables[change.first] = *change.second;
			} else {
				variables.erase(change.first);
			}
		}
		std::vector<std::string> env_texts;
		for (auto &variable : variables) {
			env_texts.push_back(variable.first + "=" + variable.second);
		}
		std::vector<char *> argv;
		for (auto &argument : arguments) {
			argv.push_back(const_cast<char *>(argument.c_str()));
		}
		argv.push_back(nullptr);
		std::vector<char *> envp;
		for (auto &text : env_texts) {
			envp.push_back(const_cast<char *>(text.c_str()));
		}
		envp.push_back(nullptr);

		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (child_stderr == ChildStderr::WithOutput) {
			posix_spawn_file_actions_adddup2(&actions, 1, 2);
		}
		if (!working_directory.empty()) {
			posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
		}
		auto rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&actions);
		if (rc != 0) {
			throw std::runtime_error("posix_spawn of " + arguments[0] + " failed: " + std::strerror(rc));
		}
	}
	~SpawnedProcess() {
		if (running) {
			::kill(pid, SIGKILL);
			int status;
			::waitpid(pid, &status, 0);
		}
	}
	SpawnedProcess(const SpawnedProcess &) = delete;
	SpawnedProcess &operator=(const SpawnedProcess &) = delete;

	pid_t Pid() const {
		return pid;
	}
	//! Whether the child has ended (it is then reaped; Wait() reports how)
	bool HasEnded() {
		if (running && ::waitpid(pid, &status, WNOHANG) == pid) {
			running = false;
		}
		return !running;
	}
	//! Sends `signal` unless the child has been reaped already (its pid may be another's by then)
	void Kill(int signal) {
		if (running) {
			::kill(pid, signal);
		}
	}
	//! Waits until the child ends; kills it when `timeout` passes first
	ProcessResult Wait(std::chrono::milliseconds timeout) {
		ProcessResult result;
		auto deadline = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			if (HasEnded()) {
				break;
			}
			if (std::chrono::steady_clock::now() >= deadline) {
				result.timed_out = true;
				::kill(pid, SIGKILL);
				::waitpid(pid, &status, 0);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		running = false;
		result.exited = WIFEXITED(status);
		result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
		result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
		result.output = ReadFile(output_file);
		return result;
	}

private:
	pid_t pid = -1;
	bool running = true;
	int status = 0;
	std::string output_file;
};

} // namespace test
} // namespace bk
