#!/usr/bin/env python3
"""What deploy/'s Kubernetes manifests must say, read from the documents on
standard input (kubectl kustomize deploy/, or the manifests themselves):
each container non-root with a read-only root file system, no capabilities
and no way to gain privileges, with CPU and memory requests and a memory
limit; html.fcgi alone, as the image's user, on the image's HTTP port; the
probes asking its ping, told to no peer but the node's address; the Service,
the probes, Prometheus's annotations and the autoscaler pointing at what
exists.

Usage: kubernetes_check.py DEPLOY_DIR <documents
"""
import pathlib
import re
import sys

import yaml

deploy = pathlib.Path(sys.argv[1])
documents = {doc["kind"]: doc for doc in yaml.safe_load_all(sys.stdin) if doc}
problems = []


def check(condition, problem):
    if not condition:
        problems.append(problem)


missing = {"Deployment", "Service", "HorizontalPodAutoscaler", "PodDisruptionBudget"} - documents.keys()
if missing:
    sys.exit(f"FAIL: no {', '.join(sorted(missing))}")
deployment = documents["Deployment"]
pod = deployment["spec"]["template"]["spec"]
labels = deployment["spec"]["template"]["metadata"]["labels"]
containers = {c["name"]: c for c in pod["containers"]}
check(pod["securityContext"].get("runAsNonRoot") is True, "the pod may run as root")

for name, container in containers.items():
    context = container.get("securityContext", {})
    check(context.get("readOnlyRootFilesystem") is True, f"{name}: the root file system is writable")
    check(context.get("allowPrivilegeEscalation") is False, f"{name}: privileges may be gained")
    check(context.get("capabilities", {}).get("drop") == ["ALL"], f"{name}: capabilities are kept")
    check(context.get("runAsUser", 0) != 0, f"{name}: runs as root")
    resources = container.get("resources", {})
    for what in ("cpu", "memory"):
        check(what in resources.get("requests", {}), f"{name}: no {what} request")
    check("memory" in resources.get("limits", {}), f"{name}: no memory limit")

check(list(containers) == ["html-fcgi"], f"the pod holds {', '.join(containers)}, not html.fcgi alone")
fcgi = containers["html-fcgi"]
containerfile = (deploy / "Containerfile").read_text()
image_user = re.search(r"^USER (\d+)", containerfile, re.M).group(1)
check(str(fcgi["securityContext"]["runAsUser"]) == image_user,
      f"html.fcgi runs as {fcgi['securityContext']['runAsUser']}, the image as {image_user}")
image_port = int(re.search(r"^ENV HTML_FCGI_HTTP_LISTEN=[^\s]*:(\d+)$", containerfile, re.M).group(1))
ports = {p["name"]: p["containerPort"] for p in fcgi.get("ports", [])}
check(image_port in ports.values(), f"no container port is the image's HTTP port {image_port}")
env = {e["name"]: e for e in fcgi["env"]}
values = {name: e.get("value") for name, e in env.items()}
for probe in ("readinessProbe", "livenessProbe"):
    get = fcgi.get(probe, {}).get("httpGet", {})
    check(get.get("port") in ports, f"the {probe} has no port of html.fcgi's")
    check(get.get("path") == values.get("HTML_FCGI_PING_PATH"), f"the {probe} does not ask the ping")
# The ping and the status are told to the node's address alone.
host_ips = {name for name, e in env.items()
            if e.get("valueFrom", {}).get("fieldRef", {}).get("fieldPath") == "status.hostIP"}
check(values.get("HTML_FCGI_STATUS_FROM") in {f"$({name})" for name in host_ips},
      "HTML_FCGI_STATUS_FROM is not the node's address alone")
annotations = deployment["spec"]["template"]["metadata"].get("annotations", {})
check(annotations.get("prometheus.io/port") == str(image_port), "Prometheus is not pointed at the HTTP port")
check(annotations.get("prometheus.io/path") == values.get("HTML_FCGI_STATUS_PATH"),
      "Prometheus is not pointed at the status")
check("cpu" in fcgi.get("resources", {}).get("limits", {}), "html.fcgi: no CPU limit")
service = documents["Service"]["spec"]
check(service["selector"].items() <= labels.items(), "the Service selects no pod of the Deployment")
check(all(p["targetPort"] in ports for p in service["ports"]), "the Service aims at no port of html.fcgi")
target = documents["HorizontalPodAutoscaler"]["spec"]["scaleTargetRef"]
check((target["kind"], target["name"]) == ("Deployment", deployment["metadata"]["name"]),
      "the autoscaler scales something else")
check(pod["terminationGracePeriodSeconds"] >
      max(c["lifecycle"]["preStop"].get("sleep", {}).get("seconds", 0) for c in containers.values()),
      "the grace period ends before html.fcgi's wait does")

for problem in problems:
    print("FAIL:", problem)
print("the manifests: no findings" if not problems else f"{len(problems)} findings")
sys.exit(1 if problems else 0)
