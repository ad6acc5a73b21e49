// Shared helpers of the Kubernetes client tests: the recorded API objects and the records' JSON text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace corvantis::k8s::testing {

// An API object recorded from a real cluster, from tests/common/k8s/fixtures.
inline nlohmann::json Fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANTIS_K8S_FIXTURES) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

inline std::string FixtureText(const std::string& name) {
  std::ifstream in(std::string(CORVANTIS_K8S_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The compact JSON of a record, as a monitoring consumer would receive it.
template <typename T>
std::string J(const T& record) {
  return nlohmann::ordered_json(record).dump();
}

}  // namespace corvantis::k8s::testing
