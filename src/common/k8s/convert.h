// Conversions from the Kubernetes API's JSON objects to the compact records of records.h.
//
// Each function takes one API object as the server sends it (a list item, with or without "kind" and
// "apiVersion") and builds a record. Missing fields, labels, conditions, addresses and resources are not
// errors: they give zero, defaults and empty lists. A quantity or date-time text that does not parse
// leaves its field zero and is logged at Warn ("Unreadable Kubernetes field left empty"); a quantity
// beyond the 64-bit range gives the range's end. A field of the wrong JSON type is an error naming the
// field, because the object's shape cannot be trusted then.
//
// All functions are safe from any task; they change nothing but the log.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/k8s/records.h"

namespace corvantis::k8s {

// Event reasons that never make a warning event worth reporting.
extern const std::vector<std::string> eventReasonBlacklist;

// The first owner reference whose "controller" flag is present and true; absent when there is none.
std::expected<std::optional<ObjectReference>, Error> getController(const nlohmann::json& ownerReferences);

// A core pod: CPU and memory sums of its regular containers, its container states, labels without
// "pod-template-hash", its controller.
std::expected<Pod, Error> v1PodToPod(const nlohmann::json& pod);

// A core node: role from its labels, known conditions, addresses, allocatable CPU, memory and pods.
std::expected<Node, Error> v1NodeToNode(const nlohmann::json& node);

std::expected<Deployment, Error> v1DeploymentToDeployment(const nlohmann::json& deployment);
std::expected<Daemonset, Error> v1DaemonsetToDaemonset(const nlohmann::json& daemonset);
// Replica sets, stateful sets and replication controllers: identity, labels and controller.
std::expected<ControlledObject, Error> v1ToControlledObject(const nlohmann::json& object);
std::expected<Job, Error> v1JobToJob(const nlohmann::json& job);
std::expected<Cronjob, Error> v1CronjobToCronjob(const nlohmann::json& cronjob);

// True for a replica set asked to run at least one pod: its desired "replicas" is set and greater than 0.
std::expected<bool, Error> replicasetScaledUp(const nlohmann::json& replicaset);

// The record of a warning event, or absent when the event is filtered out: its last timestamp is not
// less than 30 minutes before `now` (a missing one is the zero time, long ago), or its reason is in
// eventReasonBlacklist.
std::expected<std::optional<Event>, Error> v1EventToWarningEvent(const nlohmann::json& event,
                                                                 std::chrono::system_clock::time_point now);

// One record per condition of type "Healthy" whose status is not "Unknown".
std::expected<std::vector<ComponentStatus>, Error> v1ComponentStatusToStatuses(const nlohmann::json& cs);

// The reachable endpoints of a service: for each endpoints object with the service's namespace and
// name, each subset, each ready address and each port, in that order.
std::expected<std::vector<ServiceEndpoint>, Error> serviceEndpoints(const nlohmann::json& service,
                                                                    const nlohmann::json& endpointsItems);

// A service with its endpoints taken from `endpointsItems` (the items of an endpoints list).
std::expected<Service, Error> v1ServiceToService(const nlohmann::json& service,
                                                 const nlohmann::json& endpointsItems);

}  // namespace corvantis::k8s
