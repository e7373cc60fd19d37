#pragma once
// A test that points the process-wide defaults store at a file of its own in
// a temporary folder, and puts the store back afterwards.

#include "Basics/DefaultsStore.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fennik::test {

class DefaultsFileTest : public ::testing::Test {
protected:
    // `relative`: the file's place inside the temporary folder.
    explicit DefaultsFileTest(const std::filesystem::path& relative = "defaults.json") : file(dir.path() / relative) {}

    void SetUp() override {
        previous = store().file();
        store().useFile(file);
    }
    void TearDown() override { store().useFile(previous); }

    static DefaultsStore& store() { return DefaultsStore::shared(); }

    // The file as it stands on disk once the store's writer thread has
    // written every change made so far.
    nlohmann::json onDisk() const {
        EXPECT_TRUE(store().waitUntilWritten(std::chrono::minutes(1)));
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return nlohmann::json::parse(s.str());
    }

    TempDir dir;
    std::filesystem::path file;
    std::filesystem::path previous;
};

} // namespace fennik::test
