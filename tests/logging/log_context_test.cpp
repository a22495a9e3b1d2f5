// The thread's current log context and the guard that installs and restores it.

#include "logging/log_context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace bk {
namespace test {

using namespace bk::log;

namespace {

// Counts its own destruction through the pointer given, when one is, and holds whatever callback
// is set, so tests can see both lifetime and state through the base type.
class TestContext : public LogContext {
public:
	explicit TestContext(int *destroyed_p = nullptr) : destroyed(destroyed_p) {
	}
	~TestContext() override {
		if (destroyed) {
			(*destroyed)++;
		}
	}
	void SetCallback(ContextCallback callback_p) override {
		callback = std::move(callback_p);
	}
	bool HasCallback() override {
		return static_cast<bool>(callback);
	}

	ContextCallback callback;
	int *destroyed;
};

class LogContextTest : public ::testing::Test {
protected:
	// Each test must start with an empty context on its thread; TearDown checks the guards left
	// none and then resets it, so a leak fails that test without spilling into the next.
	void SetUp() override {
		ASSERT_EQ(current_log_context, nullptr);
	}
	void TearDown() override {
		EXPECT_EQ(current_log_context, nullptr);
		current_log_context.reset();
	}
};

TEST_F(LogContextTest, EmptyAtThreadStart) {
	auto context = std::make_shared<TestContext>();
	CurrentContextGuard guard(context);
	bool empty_in_new_thread = false;
	// A thread starts with no current context even while this one has a guard installed.
	std::thread([&] { empty_in_new_thread = current_log_context == nullptr; }).join();
	EXPECT_TRUE(empty_in_new_thread);
}

TEST_F(LogContextTest, GuardInstallsAndRestoresNested) {
	auto outer = std::make_shared<TestContext>();
	auto inner = std::make_shared<TestContext>();
	{
		CurrentContextGuard outer_guard(outer);
		EXPECT_EQ(current_log_context, outer);
		// A guard keeps the context it replaced in saved and puts it back when destroyed; a guard
		// of nullptr clears the slot for its scope.
		EXPECT_EQ(outer_guard.saved, nullptr);
		{
			CurrentContextGuard inner_guard(inner);
			EXPECT_EQ(current_log_context, inner);
			EXPECT_EQ(inner_guard.saved, outer);
			{
				CurrentContextGuard empty_guard(nullptr);
				EXPECT_EQ(current_log_context, nullptr);
			}
			EXPECT_EQ(current_log_context, inner);
		}
		EXPECT_EQ(current_log_context, outer);
	}
	EXPECT_EQ(current_log_context, nullptr);
	// Once the guards are gone, neither the slot nor their saved copies hold a reference.
	EXPECT_EQ(outer.use_count(), 1) << "no reference is left behind";
	EXPECT_EQ(inner.use_count(), 1);
}

TEST_F(LogContextTest, GuardRestoresDuringUnwinding) {
	auto outer = std::make_shared<TestContext>();
	CurrentContextGuard outer_guard(outer);
	try {
		CurrentContextGuard inner_guard(std::make_shared<TestContext>());
		throw std::runtime_error("leaves the scope");
	} catch (std::runtime_error &) {
	}
	// The inner guard's destructor ran during unwinding, so outer is back.
	EXPECT_EQ(current_log_context, outer);
}

TEST_F(LogContextTest, ContextsArePerThread) {
	auto main_context = std::make_shared<TestContext>();
	CurrentContextGuard guard(main_context);
	std::shared_ptr<LogContext> seen_in_thread;
	std::thread([&] {
		CurrentContextGuard thread_guard(std::make_shared<TestContext>());
		seen_in_thread = current_log_context;
	}).join();
	EXPECT_NE(seen_in_thread, nullptr);
	EXPECT_NE(seen_in_thread, main_context);
	EXPECT_EQ(current_log_context, main_context);
}

TEST_F(LogContextTest, DerivedContextIsDestroyedThroughTheBase) {
	int destroyed = 0;
	{
		// Held as shared_ptr<LogContext>, so the TestContext is deleted through the base and its
		// counter shows the derived destructor ran.
		std::shared_ptr<LogContext> context(new TestContext(&destroyed));
		CurrentContextGuard guard(context);
		context.reset();
		EXPECT_EQ(destroyed, 0) << "the thread's current context keeps it alive";
		EXPECT_FALSE(current_log_context->HasCallback());
		current_log_context->SetCallback([](JsonObjectStream &) {});
		EXPECT_TRUE(current_log_context->HasCallback());
	}
	// One destruction, when the guard restored the empty slot and dropped the last reference.
	EXPECT_EQ(destroyed, 1);
}

TEST_F(LogContextTest, ThreadContextIsReleasedWhenTheThreadEnds) {
	int destroyed = 0;
	// A thread's current context is released when the thread ends; join makes the count visible
	// here.
	std::thread([&] { current_log_context = std::make_shared<TestContext>(&destroyed); }).join();
	EXPECT_EQ(destroyed, 1);
}

} // namespace
} // namespace test
} // namespace bk
