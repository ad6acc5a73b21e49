/*
 * Converts the Kubernetes API's JSON objects into the records of records.h. Each public function
 * runs one conversion through Decode, which wraps the object in an Obj view and turns any
 * DecodeError thrown while reading into a returned Error, so a field of the wrong JSON type
 * anywhere fails the whole record. Obj reads fields by name: a missing or null field reads as
 * empty, a wrong type throws, and an unparsable date-time or quantity is logged and left zero
 * through LeftEmpty. The helpers Controller, State, Endpoints and Items are shared by several
 * conversions, so changing one changes every record built from it.
 */
#include "common/k8s/convert.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "common/k8s/quantity.h"
#include "common/log/log.h"

namespace corvantis::k8s {

// Compared by exact, case-sensitive equality with an event's reason in v1EventToWarningEvent; the
// order of the entries does not matter.
const std::vector<std::string> eventReasonBlacklist = {"BackOff", "FailedSync", "Unhealthy",
                                                       "FailedCreatePodSandBox"};

namespace {

using nlohmann::json;

// How far back a warning event may have last happened and still be reported.
constexpr std::chrono::seconds kWarningEventAge{1800};

// Thrown only inside this file, where reading a deeply nested object would otherwise check every step;
// the public functions turn it into an Error.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only view of one JSON object of the API, reading its fields by name. A missing or null field
// reads as empty; a field of another JSON type than asked for is a DecodeError naming its path.
class Obj {
 public:
  // A null JSON value is replaced by a shared empty object, so a null sub-object reads like a
  // missing one. j_ is a reference, so an Obj must not outlive the JSON it was built from.
  Obj(const json& j, std::string path) : j_(j.is_null() ? Empty() : j), path_(std::move(path)) {
    // At the root the path is empty and the message says "object"; deeper down it names the path,
    // e.g. a pod whose "spec" is a string gives "\"spec\" is not an object".
    if (!j_.is_object()) throw DecodeError(fmt::format("\"{}\" is not an object", PathOr("object")));
  }

  // False for a key whose value is null as well as for a missing key, because Field treats both
  // alike.
  bool Has(std::string_view key) const { return Field(key) != nullptr; }

  // A missing field gives a view over the empty object, so chains such as
  // spec.At("strategy").Str("type") read "" instead of failing; a present field that is not an
  // object throws in the constructor.
  Obj At(std::string_view key) const {
    const json* f = Field(key);
    return Obj(f ? *f : Empty(), Path(key));
  }

  std::vector<Obj> List(std::string_view key) const {
    std::vector<Obj> items;
    const json* f = Field(key);
    if (!f) return items;
    if (!f->is_array()) throw Wrong(key, "a list");
    // Each item gets an indexed path such as "status.containerStatuses[2]"; an item that is not an
    // object throws while being constructed here.
    for (size_t i = 0; i < f->size(); ++i) items.emplace_back((*f)[i], fmt::format("{}[{}]", Path(key), i));
    return items;
  }

  std::string Str(std::string_view key) const {
    const json* f = Field(key);
    if (!f) return "";
    if (!f->is_string()) throw Wrong(key, "a string");
    return f->get<std::string>();
  }

  std::optional<int64_t> OptInt(std::string_view key) const {
    const json* f = Field(key);
    if (!f) return std::nullopt;
    // Floating-point values such as 3.0 are not integers here and are an error.
    if (!f->is_number_integer()) throw Wrong(key, "an integer");
    // Large positive numbers are stored as unsigned by nlohmann::json; one above INT64_MAX, e.g.
    // 9223372036854775808, cannot be held by int64_t and is rejected.
    if (f->is_number_unsigned() && f->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      throw Wrong(key, "a 64-bit integer");
    }
    return f->get<int64_t>();
  }

  int32_t Int32(std::string_view key) const {
    // A missing field reads 0; a value such as 3000000000 exceeds INT32_MAX (2147483647) and is an
    // error.
    int64_t v = OptInt(key).value_or(0);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      throw Wrong(key, "a 32-bit integer");
    }
    return static_cast<int32_t>(v);
  }

  std::optional<bool> OptBool(std::string_view key) const {
    const json* f = Field(key);
    if (!f) return std::nullopt;
    if (!f->is_boolean()) throw Wrong(key, "a boolean");
    return f->get<bool>();
  }
  // A missing or null field reads false.
  bool Bool(std::string_view key) const { return OptBool(key).value_or(false); }

  // A date-time; missing, empty or unreadable text gives the zero date-time.
  Time TimeAt(std::string_view key) const {
    // Str throws first when the field is not a string, so only text reaches the date-time parser.
    std::string text = Str(key);
    if (text.empty()) return Time();
    auto t = datetime::Parse(text);
    if (!t) return LeftEmpty<Time>(key, t.error());
    return *t;
  }

  // A quantity as the API writes it (a string), or as hand-written objects may give it (a number); text
  // outside the quantity grammar gives zero.
  Quantity QuantityAt(std::string_view key) const {
    const json* f = Field(key);
    if (!f) return Quantity();
    std::string text;
    if (f->is_string()) {
      text = f->get<std::string>();
    } else if (f->is_number()) {
      // A JSON number is turned back into its text, e.g. 2 becomes "2", and parsed by the same
      // quantity grammar as a string.
      text = f->dump();
    } else {
      throw Wrong(key, "a quantity");
    }
    auto q = Quantity::Parse(text);
    if (!q) return LeftEmpty<Quantity>(key, q.error());
    return *q;
  }

  LabelMap Map(std::string_view key) const {
    LabelMap m;
    const json* f = Field(key);
    if (!f) return m;
    if (!f->is_object()) throw Wrong(key, "an object");
    for (const auto& [k, v] : f->items()) {
      // The key is prefixed before Path adds the object's own path, so a numeric label value gives
      // a message naming e.g. "metadata.labels.app".
      if (!v.is_string()) throw Wrong(fmt::format("{}.{}", key, k), "a string");
      m.emplace(k, v.get<std::string>());
    }
    return m;
  }

 private:
  // A function-local static gives one empty object that outlives every Obj referring to it.
  static const json& Empty() {
    static const json empty = json::object();
    return empty;
  }

  const json* Field(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }
  std::string PathOr(std::string_view fallback) const {
    return path_.empty() ? std::string(fallback) : path_;
  }

  // A value of the right JSON type that still cannot be read costs only its own field: the rest of the
  // object (and the other items of a list) are still worth reporting.
  template <typename T>
  T LeftEmpty(std::string_view key, const Error& error) const {
    // The Warn line carries the quoted path of the field and the parse error.
    log::Warn().Println("Unreadable Kubernetes field left empty", fmt::format("\"{}\":", Path(key)), error);
    return T();
  }

  DecodeError Wrong(std::string_view key, std::string_view want) const {
    return DecodeError(fmt::format("\"{}\" is not {}", Path(key), want));
  }

  const json& j_;
  std::string path_;
};

// Runs one conversion, turning a DecodeError into the error of the object being read.
template <typename F>
auto Decode(std::string_view kind, const json& object, F&& convert)
    -> std::expected<decltype(convert(std::declval<const Obj&>())), Error> {
  try {
    // The root is read with an empty path, so messages name fields from the top, e.g. "cannot read
    // pod: \"spec\" is not an object".
    Obj o(object, "");
    return convert(o);
  } catch (const DecodeError& e) {
    return Fail(fmt::format("cannot read {}: {}", kind, e.what()));
  }
}

std::optional<ObjectReference> Controller(const Obj& metadata) {
  // A reference without the flag, or with it false, is skipped; only the first one flagged true is
  // returned. A malformed reference before it still throws and fails the conversion.
  for (const Obj& ref : metadata.List("ownerReferences")) {
    if (ref.OptBool("controller") == true) {
      return ObjectReference{.Kind = ref.Str("kind"), .Name = ref.Str("name"), .Uid = ref.Str("uid")};
    }
  }
  return std::nullopt;
}

// One container state by the rule shared by the current and the last state: waiting, else running,
// else terminated, else absent. A waiting state has no time of its own, so it takes `waitingSince`.
std::optional<ContainerState> State(const Obj& state, const Time& waitingSince) {
  // Checked in this order, so a state object with several keys present is read as waiting before
  // running, and running before terminated.
  if (state.Has("waiting")) {
    return ContainerState{
        .Since = waitingSince, .Value = "Waiting", .Reason = state.At("waiting").Str("reason")};
  }
  if (state.Has("running")) {
    return ContainerState{.Since = state.At("running").TimeAt("startedAt"), .Value = "Running", .Reason = ""};
  }
  if (state.Has("terminated")) {
    Obj t = state.At("terminated");
    // The time the terminated run started, not when it finished.
    return ContainerState{.Since = t.TimeAt("startedAt"), .Value = "Terminated", .Reason = t.Str("reason")};
  }
  return std::nullopt;
}

Container ToContainer(const Obj& status, const Time& podStart) {
  Container c;
  c.Id = status.Str("containerID");
  constexpr std::string_view kDocker = "docker://";
  if (c.Id.starts_with(kDocker)) c.Id.erase(0, kDocker.size());
  c.Name = status.Str("name");
  c.RestartCount = status.Int32("restartCount");
  c.Image = status.Str("image");
  Obj last = status.At("lastState");
  // A container restarting after a crash is waiting since its last run finished; with no
  // terminated last run it is waiting since the pod started. The same time is passed for both the
  // current and the last state.
  Time waitingSince = last.Has("terminated") ? last.At("terminated").TimeAt("finishedAt") : podStart;
  c.State = State(status.At("state"), waitingSince);
  c.LastState = State(last, waitingSince);
  return c;
}

Pod ToPod(const Obj& pod) {
  Obj meta = pod.At("metadata");
  Obj spec = pod.At("spec");
  Obj status = pod.At("status");

  // Default quantities are zero and only spec.containers are summed; a container with no requests
  // or limits adds zero.
  Quantity cpuRequests, cpuLimits, memRequests, memLimits;
  for (const Obj& container : spec.List("containers")) {
    Obj resources = container.At("resources");
    Obj requests = resources.At("requests");
    Obj limits = resources.At("limits");
    cpuRequests = cpuRequests.Add(requests.QuantityAt("cpu"));
    cpuLimits = cpuLimits.Add(limits.QuantityAt("cpu"));
    memRequests = memRequests.Add(requests.QuantityAt("memory"));
    memLimits = memLimits.Add(limits.QuantityAt("memory"));
  }

  Pod p;
  p.Uid = meta.Str("uid");
  p.Name = meta.Str("name");
  p.Namespace = meta.Str("namespace");
  p.NodeName = spec.Str("nodeName");
  p.Phase = status.Str("phase");
  // Scaled to thousandths: "500m" gives 500 and "2" gives 2000.
  p.Cpu.Request = cpuRequests.ScaledValue(-3);
  p.Cpu.Limit = cpuLimits.ScaledValue(-3);
  // Bytes divided by 1024, so "128Mi" (134217728 bytes) gives 131072.
  p.Memory.Request = memRequests.ScaledValue(0) / 1024;
  p.Memory.Limit = memLimits.ScaledValue(0) / 1024;
  p.Start = status.TimeAt("startTime");
  for (const Obj& cs : status.List("containerStatuses")) p.Containers.push_back(ToContainer(cs, p.Start));
  p.Labels = meta.Map("labels");
  // This label is removed before the record is built, so it never appears in Pod.Labels.
  p.Labels.erase("pod-template-hash");
  p.Controller = Controller(meta);
  p.Qos = status.Str("qosClass");
  return p;
}

// Later rules override earlier ones: "role", then "kubernetes.io/role", then the node-role labels.
// Labels role=worker and node-role.kubernetes.io/master give "master"; with no matching label the
// role stays "node".
std::string NodeRole(const LabelMap& labels) {
  std::string role = "node";
  if (auto it = labels.find("role"); it != labels.end()) role = it->second;
  if (auto it = labels.find("kubernetes.io/role"); it != labels.end()) role = it->second;
  if (labels.contains("node-role.kubernetes.io/node")) role = "node";
  if (labels.contains("node-role.kubernetes.io/master")) role = "master";
  return role;
}

Node ToNode(const Obj& node) {
  Obj meta = node.At("metadata");
  Obj status = node.At("status");
  Node n;
  n.Uid = meta.Str("uid");
  n.Name = meta.Str("name");
  Obj allocatable = status.At("allocatable");
  n.Cpu.Capacity = allocatable.QuantityAt("cpu").ScaledValue(-3);
  // Scaled to thousands of bytes, unlike the pod memory values, which are divided by 1024.
  n.Memory.Capacity = allocatable.QuantityAt("memory").ScaledValue(3);
  n.PodsCap = allocatable.QuantityAt("pods").ScaledValue(0);
  n.Labels = meta.Map("labels");
  n.Role = NodeRole(n.Labels);
  for (const Obj& c : status.List("conditions")) {
    std::string s = c.Str("status");
    // Conditions with status "Unknown" are left out; any status other than "True" is recorded as
    // false.
    if (s == "Unknown") continue;
    n.Conditions.push_back(NodeCondition{.Name = c.Str("type"), .Result = s == "True"});
  }
  for (const Obj& a : status.List("addresses")) {
    std::string type = a.Str("type");
    // With several addresses of one type, the last one in the list wins.
    if (type == "Hostname") n.Hostname = a.Str("address");
    if (type == "InternalIP") n.InternalIp = a.Str("address");
  }
  n.Version = status.At("nodeInfo").Str("kubeletVersion");
  n.Created = meta.TimeAt("creationTimestamp");
  n.ProviderId = node.At("spec").Str("providerID");
  return n;
}

std::vector<ServiceEndpoint> Endpoints(const Obj& service, const std::vector<Obj>& endpointsItems) {
  Obj meta = service.At("metadata");
  std::string ns = meta.Str("namespace");
  std::string name = meta.Str("name");
  std::vector<ServiceEndpoint> out;
  for (const Obj& ep : endpointsItems) {
    Obj epMeta = ep.At("metadata");
    // Endpoints objects are matched to the service by equal namespace and name; with no match the
    // service gets an empty list.
    if (epMeta.Str("namespace") != ns || epMeta.Str("name") != name) continue;
    for (const Obj& subset : ep.List("subsets")) {
      std::vector<Obj> ports = subset.List("ports");
      // Only ready addresses are reachable; "notReadyAddresses" are left out on purpose.
      for (const Obj& address : subset.List("addresses")) {
        // Every ready address is paired with every port of its subset: 2 addresses and 3 ports
        // give 6 endpoints.
        for (const Obj& port : ports) {
          out.push_back(ServiceEndpoint{.Name = port.Str("name"),
                                        .Protocol = port.Str("protocol"),
                                        .IP = address.Str("ip"),
                                        .Port = port.Int32("port"),
                                        .Reachable = true});
        }
      }
    }
  }
  return out;
}

std::vector<Obj> Items(const json& endpointsItems) {
  // A null list gives no endpoints; anything other than an array throws, with the path "items".
  if (endpointsItems.is_null()) return {};
  if (!endpointsItems.is_array()) throw DecodeError("\"items\" is not a list");
  std::vector<Obj> items;
  for (size_t i = 0; i < endpointsItems.size(); ++i) {
    // Each item is wrapped as an Obj, so an item that is not an object throws and fails the whole
    // service conversion.
    items.emplace_back(endpointsItems[i], fmt::format("items[{}]", i));
  }
  return items;
}

}  // namespace

std::expected<std::optional<ObjectReference>, Error> getController(const json& ownerReferences) {
  // The raw array is wrapped as the "ownerReferences" field of an object so that Controller can
  // read it; a null array gives an absent controller.
  json meta = {{"ownerReferences", ownerReferences}};
  return Decode("owner references", meta, [](const Obj& m) { return Controller(m); });
}

std::expected<Pod, Error> v1PodToPod(const json& pod) { return Decode("pod", pod, ToPod); }

std::expected<Node, Error> v1NodeToNode(const json& node) { return Decode("node", node, ToNode); }

std::expected<Deployment, Error> v1DeploymentToDeployment(const json& deployment) {
  return Decode("deployment", deployment, [](const Obj& o) {
    Obj meta = o.At("metadata");
    Obj spec = o.At("spec");
    Obj status = o.At("status");
    return Deployment{.Uid = meta.Str("uid"),
                      .Name = meta.Str("name"),
                      .Namespace = meta.Str("namespace"),
                      .Desired = status.Int32("replicas"),
                      .Available = status.Int32("availableReplicas"),
                      .Paused = spec.Bool("paused"),
                      .Strategy = spec.At("strategy").Str("type"),
                      .Labels = meta.Map("labels")};
  });
}

std::expected<Daemonset, Error> v1DaemonsetToDaemonset(const json& daemonset) {
  return Decode("daemon set", daemonset, [](const Obj& o) {
    Obj meta = o.At("metadata");
    Obj status = o.At("status");
    return Daemonset{.Uid = meta.Str("uid"),
                     .Name = meta.Str("name"),
                     .Namespace = meta.Str("namespace"),
                     .Desired = status.Int32("desiredNumberScheduled"),
                     .Available = status.Int32("numberAvailable"),
                     .Strategy = o.At("spec").At("updateStrategy").Str("type"),
                     .Labels = meta.Map("labels")};
  });
}

std::expected<ControlledObject, Error> v1ToControlledObject(const json& object) {
  return Decode("object", object, [](const Obj& o) {
    Obj meta = o.At("metadata");
    return ControlledObject{.Uid = meta.Str("uid"),
                            .Name = meta.Str("name"),
                            .Namespace = meta.Str("namespace"),
                            .Labels = meta.Map("labels"),
                            .Controller = Controller(meta)};
  });
}

std::expected<Job, Error> v1JobToJob(const json& job) {
  return Decode("job", job, [](const Obj& o) {
    Obj meta = o.At("metadata");
    Obj status = o.At("status");
    return Job{.Uid = meta.Str("uid"),
               .Name = meta.Str("name"),
               .Namespace = meta.Str("namespace"),
               .Active = status.Int32("active"),
               .Succeeded = status.Int32("succeeded"),
               .Failed = status.Int32("failed"),
               .Labels = meta.Map("labels"),
               .Controller = Controller(meta)};
  });
}

std::expected<Cronjob, Error> v1CronjobToCronjob(const json& cronjob) {
  return Decode("cron job", cronjob, [](const Obj& o) {
    Obj meta = o.At("metadata");
    return Cronjob{.Uid = meta.Str("uid"),
                   .Name = meta.Str("name"),
                   .Namespace = meta.Str("namespace"),
                   .Labels = meta.Map("labels")};
  });
}

std::expected<bool, Error> replicasetScaledUp(const json& replicaset) {
  return Decode("replica set", replicaset, [](const Obj& o) {
    std::optional<int64_t> replicas = o.At("spec").OptInt("replicas");
    // A missing "replicas" counts as not scaled up, as does 0.
    return replicas.has_value() && *replicas > 0;
  });
}

std::expected<std::optional<Event>, Error> v1EventToWarningEvent(const json& event,
                                                                 std::chrono::system_clock::time_point now) {
  // `now` is converted once and captured by the conversion, so every check of this event uses the
  // same instant.
  return Decode("event", event, [now = Time::FromTimePoint(now)](const Obj& o) -> std::optional<Event> {
    Time last = o.TimeAt("lastTimestamp");
    // A missing last timestamp is the zero time, far longer ago than any limit; the difference saturates
    // for times centuries away.
    if (!(now.Sub(last) < kWarningEventAge)) return std::nullopt;
    // An event last seen exactly 1800 seconds before `now` is already dropped by the check above.
    std::string reason = o.Str("reason");
    for (const std::string& r : eventReasonBlacklist) {
      if (reason == r) return std::nullopt;
    }
    Obj meta = o.At("metadata");
    Obj involved = o.At("involvedObject");
    // Uid comes from the event's own metadata, while Name and Namespace are those of the involved
    // object.
    return Event{.Uid = meta.Str("uid"),
                 .Name = involved.Str("name"),
                 .Namespace = involved.Str("namespace"),
                 .Message = o.Str("message"),
                 .Reason = reason,
                 .First = o.TimeAt("firstTimestamp"),
                 .Last = last,
                 .Count = o.Int32("count"),
                 .Involved = ObjectReference{
                     .Kind = involved.Str("kind"), .Name = involved.Str("name"), .Uid = involved.Str("uid")}};
  });
}

std::expected<std::vector<ComponentStatus>, Error> v1ComponentStatusToStatuses(const json& cs) {
  return Decode("component status", cs, [](const Obj& o) {
    std::vector<ComponentStatus> out;
    // One component can give several records, one per Healthy condition that passes the checks
    // below.
    std::string name = o.At("metadata").Str("name");
    for (const Obj& c : o.List("conditions")) {
      if (c.Str("type") != "Healthy") continue;
      std::string status = c.Str("status");
      if (status == "Unknown") continue;
      out.push_back(ComponentStatus{.Name = name, .Healthy = status == "True", .Message = c.Str("message")});
    }
    return out;
  });
}

std::expected<std::vector<ServiceEndpoint>, Error> serviceEndpoints(const json& service,
                                                                    const json& endpointsItems) {
  // Only the service's namespace and name are read from `service`; the endpoints come from
  // `endpointsItems`.
  return Decode("service", service, [&](const Obj& o) { return Endpoints(o, Items(endpointsItems)); });
}

std::expected<Service, Error> v1ServiceToService(const json& service, const json& endpointsItems) {
  return Decode("service", service, [&](const Obj& o) {
    Obj meta = o.At("metadata");
    Obj spec = o.At("spec");
    std::string selector;
    // Selector pairs are joined as "key=value" with commas, e.g. app=web,tier=front; an empty
    // selector gives "".
    for (const auto& [k, v] : spec.Map("selector")) {
      if (!selector.empty()) selector += ",";
      selector += fmt::format("{}={}", k, v);
    }
    return Service{.Uid = meta.Str("uid"),
                   .Name = meta.Str("name"),
                   .Namespace = meta.Str("namespace"),
                   .Endpoints = Endpoints(o, Items(endpointsItems)),
                   .Labels = meta.Map("labels"),
                   .Selector = selector,
                   .Type = spec.Str("type"),
                   .ClusterIP = spec.Str("clusterIP"),
                   .ExternalName = spec.Str("externalName")};
  });
}

}  // namespace corvantis::k8s
