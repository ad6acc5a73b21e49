// The compact records the Kubernetes client hands out: the agent's own pod and node, and the cluster
// inventory (workload controllers, jobs, events, services, component health).
//
// Each record is a plain value built fresh on every call and owned by whoever receives it. Its JSON form
// uses the short keys below, in field order; "omitted when empty" keys are left out for an empty text, a
// zero number or an absent value, and other absent references are written as null. Label maps are
// written with sorted keys and are {} (never null) when an object has no labels.
//
// Units: CPU in thousandths of a core; pod memory in KiB; node memory in thousands of bytes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime/datetime.h"

namespace corvantis::k8s {

// Date-times of the API are datetime::Time values. A missing one is the zero date-time: written as
// "0001-01-01T00:00:00Z" where the key is always present, and left out where the key is omitted when
// empty.
using datetime::Time;

using LabelMap = std::map<std::string, std::string>;

struct ResourceStats {
  int64_t Request = 0;   // "r"
  int64_t Limit = 0;     // "l"
  int64_t Capacity = 0;  // "c", omitted when empty (filled for nodes only)
};

struct ObjectReference {
  std::string Kind;  // "k"
  std::string Name;  // "n"
  std::string Uid;   // "u", omitted when empty
};

struct ContainerState {
  Time Since;          // "s"
  std::string Value;   // "v": "Waiting", "Running" or "Terminated"
  std::string Reason;  // "r", omitted when empty
};

struct Container {
  std::string Id;                           // "id", omitted when empty
  std::string Name;                         // "n"
  int32_t RestartCount = 0;                 // "r"
  std::string Image;                        // "im"
  std::optional<ContainerState> State;      // "s"
  std::optional<ContainerState> LastState;  // "ls"
};

struct Pod {
  std::string Uid;                            // "u"
  std::string Name;                           // "n"
  std::string Namespace;                      // "ns"
  std::string NodeName;                       // "nn", omitted when empty
  std::string Phase;                          // "p"
  ResourceStats Cpu;                          // "c"
  ResourceStats Memory;                       // "m"
  Time Start;                                 // "s", omitted when zero
  std::vector<Container> Containers;          // "co"
  LabelMap Labels;                            // "l"
  std::optional<ObjectReference> Controller;  // "con"
  std::string Qos;                            // "q"
};

struct NodeCondition {
  std::string Name;     // "n": the condition type
  bool Result = false;  // "r"
};

struct Node {
  std::string Uid;                        // "u"
  std::string Name;                       // "n"
  ResourceStats Cpu;                      // "c": only Capacity filled
  ResourceStats Memory;                   // "m": only Capacity filled
  int64_t Pods = 0;                       // "p"
  int64_t PodsCap = 0;                    // "pc"
  std::string Role;                       // "r"
  std::vector<NodeCondition> Conditions;  // "co"
  std::string Version;                    // "v"
  LabelMap Labels;                        // "l"
  Time Created;                           // "cr", omitted when zero
  std::string ProviderId;                 // "pi", omitted when empty
  std::string InternalIp;                 // "ip", omitted when empty
  std::string Hostname;                   // "h", omitted when empty
};

struct Deployment {
  std::string Uid;        // "u"
  std::string Name;       // "n"
  std::string Namespace;  // "ns"
  int32_t Desired = 0;    // "d"
  int32_t Available = 0;  // "a"
  bool Paused = false;    // "p"
  std::string Strategy;   // "s"
  LabelMap Labels;        // "l"
};

struct Daemonset {
  std::string Uid;        // "u"
  std::string Name;       // "n"
  std::string Namespace;  // "ns"
  int32_t Desired = 0;    // "d"
  int32_t Available = 0;  // "a"
  std::string Strategy;   // "s"
  LabelMap Labels;        // "l"
};

// Replica sets, stateful sets and replication controllers share one shape.
struct ControlledObject {
  std::string Uid;                            // "u"
  std::string Name;                           // "n"
  std::string Namespace;                      // "ns"
  LabelMap Labels;                            // "l"
  std::optional<ObjectReference> Controller;  // "con"
};
using Replicaset = ControlledObject;
using Statefulset = ControlledObject;
using ReplicationController = ControlledObject;

struct Job {
  std::string Uid;                            // "u"
  std::string Name;                           // "n"
  std::string Namespace;                      // "ns"
  int32_t Active = 0;                         // "a"
  int32_t Succeeded = 0;                      // "s"
  int32_t Failed = 0;                         // "f"
  LabelMap Labels;                            // "l"
  std::optional<ObjectReference> Controller;  // "con"
};

struct Cronjob {
  std::string Uid;        // "u"
  std::string Name;       // "n"
  std::string Namespace;  // "ns"
  LabelMap Labels;        // "l"
};

struct Event {
  std::string Uid;           // "u": the event's own UID
  std::string Name;          // "n": the involved object's name
  std::string Namespace;     // "ns", omitted when empty: the involved object's namespace
  std::string Message;       // "m"
  std::string Reason;        // "r"
  Time First;                // "f"
  Time Last;                 // "l"
  int32_t Count = 0;         // "c"
  ObjectReference Involved;  // "i"
};

struct ServiceEndpoint {
  std::string Name;        // "n", omitted when empty
  std::string Protocol;    // "pr"
  std::string IP;          // "ip"
  int32_t Port = 0;        // "po"
  bool Reachable = false;  // "r"
};

struct Service {
  std::string Uid;                         // "u"
  std::string Name;                        // "n"
  std::string Namespace;                   // "ns"
  std::vector<ServiceEndpoint> Endpoints;  // "e"
  LabelMap Labels;                         // "l"
  std::string Selector;                    // "s", omitted when empty
  std::string Type;                        // "t"
  std::string ClusterIP;                   // "ci", omitted when empty
  std::string ExternalName;                // "en", omitted when empty
};

struct ComponentStatus {
  std::string Name;      // "n"
  bool Healthy = false;  // "h"
  std::string Message;   // "m", omitted when empty
};

// JSON forms, found by nlohmann's to_json look-up: `nlohmann::ordered_json j = pod;`.
void to_json(nlohmann::ordered_json& j, const ResourceStats& v);
void to_json(nlohmann::ordered_json& j, const ObjectReference& v);
void to_json(nlohmann::ordered_json& j, const ContainerState& v);
void to_json(nlohmann::ordered_json& j, const Container& v);
void to_json(nlohmann::ordered_json& j, const Pod& v);
void to_json(nlohmann::ordered_json& j, const NodeCondition& v);
void to_json(nlohmann::ordered_json& j, const Node& v);
void to_json(nlohmann::ordered_json& j, const Deployment& v);
void to_json(nlohmann::ordered_json& j, const Daemonset& v);
void to_json(nlohmann::ordered_json& j, const ControlledObject& v);
void to_json(nlohmann::ordered_json& j, const Job& v);
void to_json(nlohmann::ordered_json& j, const Cronjob& v);
void to_json(nlohmann::ordered_json& j, const Event& v);
void to_json(nlohmann::ordered_json& j, const ServiceEndpoint& v);
void to_json(nlohmann::ordered_json& j, const Service& v);
void to_json(nlohmann::ordered_json& j, const ComponentStatus& v);

}  // namespace corvantis::k8s
