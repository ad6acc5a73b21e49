/*
 * Writes each Kubernetes record as an ordered_json object with short keys, through to_json
 * overloads that nlohmann's look-up finds, so nested records (containers in pods, endpoints in
 * services, references in events) are written by the same functions. Four small helpers cover the
 * repeated cases: leaving out empty texts, writing absent optionals as null, and building label
 * maps and arrays. Because ordered_json keeps insertion order, the order of the assignments in
 * each function is the order of keys in the output, so reordering them changes the written form.
 */
#include "common/k8s/records.h"

#include <fmt/format.h>

namespace corvantis::k8s {

using nlohmann::ordered_json;

namespace {

// Sets `key` only when the value is not empty, for the keys that are omitted when empty.
void PutNonEmpty(ordered_json& j, const char* key, const std::string& v) {
  // An empty text leaves j untouched, so the key is absent rather than written as an empty string.
  if (!v.empty()) j[key] = v;
}

// An absent optional becomes JSON null instead of a missing key; a present one is written by the
// to_json overload of T.
template <typename T>
ordered_json OrNull(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// std::map iterates in key order and ordered_json keeps insertion order, so labels come out
// sorted; starting from an empty object makes an empty map {} and not null.
ordered_json LabelsJson(const LabelMap& labels) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return j;
}

// Starting from an empty array writes an empty vector as [] rather than null; each item goes
// through its own to_json overload when pushed.
template <typename T>
ordered_json ListJson(const std::vector<T>& items) {
  ordered_json j = ordered_json::array();
  for (const T& item : items) j.push_back(item);
  return j;
}

}  // namespace

// A capacity of 0 counts as empty and is left out, so pod stats carry only "r" and "l".
void to_json(ordered_json& j, const ResourceStats& v) {
  j = ordered_json{{"r", v.Request}, {"l", v.Limit}};
  if (v.Capacity != 0) j["c"] = v.Capacity;
}

void to_json(ordered_json& j, const ObjectReference& v) {
  j = ordered_json{{"k", v.Kind}, {"n", v.Name}};
  PutNonEmpty(j, "u", v.Uid);
}

// Since is always written, so a zero time gives the zero date-time text.
void to_json(ordered_json& j, const ContainerState& v) {
  j = ordered_json{{"s", datetime::Format(v.Since)}, {"v", v.Value}};
  PutNonEmpty(j, "r", v.Reason);
}

// Starting from an empty object and adding keys one at a time keeps "id" first when present while
// still letting it be omitted.
void to_json(ordered_json& j, const Container& v) {
  j = ordered_json::object();
  PutNonEmpty(j, "id", v.Id);
  j["n"] = v.Name;
  j["r"] = v.RestartCount;
  j["im"] = v.Image;
  j["s"] = OrNull(v.State);
  j["ls"] = OrNull(v.LastState);
}

// Start is tested with IsZero so an unset start is left out instead of written as the zero
// date-time.
void to_json(ordered_json& j, const Pod& v) {
  j = ordered_json{{"u", v.Uid}, {"n", v.Name}, {"ns", v.Namespace}};
  PutNonEmpty(j, "nn", v.NodeName);
  j["p"] = v.Phase;
  j["c"] = v.Cpu;
  j["m"] = v.Memory;
  if (!v.Start.IsZero()) j["s"] = datetime::Format(v.Start);
  j["co"] = ListJson(v.Containers);
  j["l"] = LabelsJson(v.Labels);
  j["con"] = OrNull(v.Controller);
  j["q"] = v.Qos;
}

void to_json(ordered_json& j, const NodeCondition& v) { j = ordered_json{{"n", v.Name}, {"r", v.Result}}; }

// Conditions and labels are always written, as [] and {} when empty; only the creation time and
// the three host texts may be left out.
void to_json(ordered_json& j, const Node& v) {
  j = ordered_json{{"u", v.Uid},     {"n", v.Name},
                   {"c", v.Cpu},     {"m", v.Memory},
                   {"p", v.Pods},    {"pc", v.PodsCap},
                   {"r", v.Role},    {"co", ListJson(v.Conditions)},
                   {"v", v.Version}, {"l", LabelsJson(v.Labels)}};
  if (!v.Created.IsZero()) j["cr"] = datetime::Format(v.Created);
  PutNonEmpty(j, "pi", v.ProviderId);
  PutNonEmpty(j, "ip", v.InternalIp);
  PutNonEmpty(j, "h", v.Hostname);
}

void to_json(ordered_json& j, const Deployment& v) {
  j = ordered_json{{"u", v.Uid},       {"n", v.Name},   {"ns", v.Namespace}, {"d", v.Desired},
                   {"a", v.Available}, {"p", v.Paused}, {"s", v.Strategy},   {"l", LabelsJson(v.Labels)}};
}

void to_json(ordered_json& j, const Daemonset& v) {
  j = ordered_json{{"u", v.Uid},       {"n", v.Name},     {"ns", v.Namespace},        {"d", v.Desired},
                   {"a", v.Available}, {"s", v.Strategy}, {"l", LabelsJson(v.Labels)}};
}

// Unlike the omitted keys elsewhere, a missing controller is written as null under "con".
void to_json(ordered_json& j, const ControlledObject& v) {
  j = ordered_json{{"u", v.Uid},
                   {"n", v.Name},
                   {"ns", v.Namespace},
                   {"l", LabelsJson(v.Labels)},
                   {"con", OrNull(v.Controller)}};
}

void to_json(ordered_json& j, const Job& v) {
  j = ordered_json{
      {"u", v.Uid},       {"n", v.Name},   {"ns", v.Namespace},         {"a", v.Active},
      {"s", v.Succeeded}, {"f", v.Failed}, {"l", LabelsJson(v.Labels)}, {"con", OrNull(v.Controller)}};
}

void to_json(ordered_json& j, const Cronjob& v) {
  j = ordered_json{{"u", v.Uid}, {"n", v.Name}, {"ns", v.Namespace}, {"l", LabelsJson(v.Labels)}};
}

// Namespace is the only key that may be omitted; First and Last are always written, so a missing
// time appears as the zero date-time.
void to_json(ordered_json& j, const Event& v) {
  j = ordered_json{{"u", v.Uid}, {"n", v.Name}};
  PutNonEmpty(j, "ns", v.Namespace);
  j["m"] = v.Message;
  j["r"] = v.Reason;
  j["f"] = datetime::Format(v.First);
  j["l"] = datetime::Format(v.Last);
  j["c"] = v.Count;
  j["i"] = v.Involved;
}

// Port and Reachable are written even when zero or false; only the name may be left out.
void to_json(ordered_json& j, const ServiceEndpoint& v) {
  j = ordered_json::object();
  PutNonEmpty(j, "n", v.Name);
  j["pr"] = v.Protocol;
  j["ip"] = v.IP;
  j["po"] = v.Port;
  j["r"] = v.Reachable;
}

// Endpoints and labels follow the namespace and come before the optional selector, keeping field
// order.
void to_json(ordered_json& j, const Service& v) {
  j = ordered_json{{"u", v.Uid},
                   {"n", v.Name},
                   {"ns", v.Namespace},
                   {"e", ListJson(v.Endpoints)},
                   {"l", LabelsJson(v.Labels)}};
  PutNonEmpty(j, "s", v.Selector);
  j["t"] = v.Type;
  PutNonEmpty(j, "ci", v.ClusterIP);
  PutNonEmpty(j, "en", v.ExternalName);
}

void to_json(ordered_json& j, const ComponentStatus& v) {
  j = ordered_json{{"n", v.Name}, {"h", v.Healthy}};
  PutNonEmpty(j, "m", v.Message);
}

}  // namespace corvantis::k8s
