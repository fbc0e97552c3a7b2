#!/usr/bin/env python3
"""What deploy/'s Kubernetes manifests must say, read from the documents on
standard input (kubectl kustomize deploy/, or the manifests themselves):
each container non-root with a read-only root file system, no capabilities
and no way to gain privileges, with CPU and memory requests and a memory
limit; html.fcgi listening on the socket in the folder both containers
mount, where the pod's nginx.conf looks for it, as the image's user; the
Service, the probes and the autoscaler pointing at what exists.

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

fcgi, nginx = containers["html-fcgi"], containers["nginx"]
socket = {e["name"]: e["value"] for e in fcgi["env"]}["HTML_FCGI_LISTEN"]
folder = socket.rsplit("/", 1)[0]
mounts = {c: {m["mountPath"]: m["name"] for m in containers[c]["volumeMounts"]} for c in containers}
check(mounts["html-fcgi"].get(folder) is not None and
      mounts["html-fcgi"].get(folder) == mounts["nginx"].get(folder),
      f"the two containers do not share {folder}, html.fcgi's socket's folder")
nginx_conf = (deploy / "kubernetes/nginx.conf").read_text()
check(f"server unix:{socket};" in nginx_conf, f"the pod's nginx.conf does not look for {socket}")
image_user = re.search(r"^USER (\d+)", (deploy / "Containerfile").read_text(), re.M).group(1)
check(str(fcgi["securityContext"]["runAsUser"]) == image_user,
      f"html.fcgi runs as {fcgi['securityContext']['runAsUser']}, the image as {image_user}")

ports = {p["name"] for p in nginx["ports"]}
for probe in ("readinessProbe", "livenessProbe"):
    check(nginx.get(probe, {}).get("httpGet", {}).get("port") in ports, f"nginx's {probe} has no port")
service = documents["Service"]["spec"]
check(service["selector"].items() <= labels.items(), "the Service selects no pod of the Deployment")
check(all(p["targetPort"] in ports for p in service["ports"]), "the Service aims at no port of nginx")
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
