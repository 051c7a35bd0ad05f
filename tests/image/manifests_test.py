# SPDX-License-Identifier: MIT
"""The Kubernetes manifests of dist/kubernetes/, offline (no cluster here):
every file parses as YAML, the objects name each other rightly (selectors,
ports, the ConfigMap, the broker set's DNS name), the brokers have their
probes, limits and sandbox, and the broker starts with the ConfigMap's
config file. Exit 77 without PyYAML.

    manifests_test.py SOURCE_DIR BROKER SCRATCH_DIR
"""
import os
import re
import subprocess
import sys
import time

try:
    import yaml
except ImportError:
    print("python3-yaml is not installed; skipped")
    sys.exit(77)

src, broker, scratch = sys.argv[1:4]
here = os.path.join(src, "dist", "kubernetes")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


objects = {}
for name in sorted(os.listdir(here)):
    if not name.endswith(".yaml") or name == "kustomization.yaml":
        continue
    with open(os.path.join(here, name)) as f:
        for doc in yaml.safe_load_all(f):
            key = (doc["kind"], doc["metadata"]["name"])
            check(key not in objects, f"{key} defined twice")
            objects[key] = doc
with open(os.path.join(here, "kustomization.yaml")) as f:
    kustomization = yaml.safe_load(f)
listed = set(kustomization["resources"])
present = {n for n in os.listdir(here) if n.endswith(".yaml")} - {"kustomization.yaml"}
check(listed == present, f"kustomization lists {sorted(listed)}, the folder has {sorted(present)}")

with open(os.path.join(src, "CMakeLists.txt")) as f:
    version = re.search(r"project\(quorvex VERSION ([0-9.]+)", f.read()).group(1)
image = f"localhost/quorvex-broker:{version}"
check(kustomization["images"] == [{"name": "localhost/quorvex-broker", "newTag": version}],
      f"kustomization's image tag is not {version}")


def get(kind, name):
    obj = objects.get((kind, name))
    if obj is None:
        failures.append(f"no {kind} {name}")
        sys.exit(report())
    return obj


def report():
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


def selects(selector, pod_labels):
    return bool(selector) and all(pod_labels.get(k) == v for k, v in selector.items())


def sandboxed(what, pod):
    """The restricted Pod Security Standard, and a read-only root."""
    spec = pod["spec"]
    pod_sc = spec.get("securityContext", {})
    check(spec.get("automountServiceAccountToken") is False, f"{what}: mounts a token")
    for c in spec["containers"]:
        sc = c.get("securityContext", {})
        name = f"{what}/{c['name']}"
        check(sc.get("runAsNonRoot", pod_sc.get("runAsNonRoot")) is True, f"{name}: may run as root")
        check(sc.get("runAsUser", pod_sc.get("runAsUser", 0)) != 0, f"{name}: runs as uid 0")
        check(sc.get("allowPrivilegeEscalation") is False, f"{name}: may escalate")
        check(sc.get("readOnlyRootFilesystem") is True, f"{name}: writable root")
        check(sc.get("capabilities", {}).get("drop") == ["ALL"], f"{name}: keeps capabilities")
        seccomp = sc.get("seccompProfile", pod_sc.get("seccompProfile", {}))
        check(seccomp.get("type") == "RuntimeDefault", f"{name}: no RuntimeDefault seccomp")
        res = c.get("resources", {})
        for part in ("requests", "limits"):
            check({"cpu", "memory"} <= set(res.get(part, {})), f"{name}: no cpu and memory {part}")
        check(c["image"] == image, f"{name}: image {c['image']}, not {image}")


broker_dep = get("Deployment", "quorvex-broker")
pod = broker_dep["spec"]["template"]
labels = pod["metadata"]["labels"]
check(selects(broker_dep["spec"]["selector"]["matchLabels"], labels), "broker: selector misses its pods")
sandboxed("broker", pod)
container = pod["spec"]["containers"][0]
ports = {p["name"]: p["containerPort"] for p in container["ports"]}
check(set(ports) == {"mdp", "metrics"}, f"broker ports {ports}")
for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
    get_ = container.get(probe, {}).get("httpGet", {})
    check(get_.get("path") == path and get_.get("port") in ("metrics", ports.get("metrics")),
          f"broker: {probe} is not GET {path} on the metrics port")

# The config the brokers read is the ConfigMap's, where they read it.
volume = next(v for v in pod["spec"]["volumes"] if "configMap" in v)
mount = next(m for m in container["volumeMounts"] if m["name"] == volume["name"])
conf_path = mount["mountPath"] + "/broker.conf"
check(container["args"] == ["--config", conf_path], f"broker args {container['args']}")
config_map = get("ConfigMap", volume["configMap"]["name"])
conf = config_map["data"]["broker.conf"]


def conf_names(text):
    return {m.group(1) for m in re.finditer(r"^([A-Za-z0-9-]+)\s*=", text, re.M)}


with open(os.path.join(src, "dist", "broker.conf")) as f:
    packaged = conf_names(f.read())
check(conf_names(conf) == packaged,
      f"the ConfigMap's broker.conf and dist/broker.conf set other flags: "
      f"{sorted(conf_names(conf) ^ packaged)}")
endpoint = re.search(r'^ENDPOINT\s*=\s*"tcp://0\.0\.0\.0:(\d+)"', conf, re.M)
metrics = re.search(r'^metrics\s*=\s*"0\.0\.0\.0:(\d+)"', conf, re.M)
check(endpoint and int(endpoint.group(1)) == ports.get("mdp"),
      "the config's ENDPOINT is not tcp://0.0.0.0:<the mdp containerPort>")
check(metrics and int(metrics.group(1)) == ports.get("metrics"),
      "the config's metrics is not 0.0.0.0:<the metrics containerPort>")

# Majordomo through a headless Service of ready brokers only.
mdp = get("Service", "quorvex-broker")
check(mdp["spec"].get("clusterIP") == "None", "the MDP Service is not headless")
check(not mdp["spec"].get("publishNotReadyAddresses", False), "the MDP Service names brokers not ready")
check(selects(mdp["spec"]["selector"], labels), "the MDP Service selects no broker")
check([(p["port"], p["targetPort"]) for p in mdp["spec"]["ports"]] == [(ports.get("mdp"), "mdp")],
      "the MDP Service's port is not the brokers' mdp port")
scraped = get("Service", "quorvex-broker-metrics")
notes = scraped["metadata"].get("annotations", {})
check(notes.get("prometheus.io/scrape") == "true" and notes.get("prometheus.io/path") == "/metrics"
      and notes.get("prometheus.io/port") == str(ports.get("metrics")),
      f"the metrics Service's scrape annotations {notes}")
check(selects(scraped["spec"]["selector"], labels), "the metrics Service selects no broker")
pdb = get("PodDisruptionBudget", "quorvex-broker")
check(selects(pdb["spec"]["selector"]["matchLabels"], labels), "the budget selects no broker")
check(pdb["spec"].get("maxUnavailable") == 1 or
      0 < pdb["spec"].get("minAvailable", 0) < broker_dep["spec"]["replicas"],
      "the budget lets every broker go, or none")

# The worker follows the set by the Service's name, in its namespace, as an
# absolute name (the pod's ndots:5 would try every search domain first).
worker = get("Deployment", "quorvex-echo-worker")
sandboxed("worker", worker["spec"]["template"])
ns = mdp["metadata"]["namespace"]
wanted = f"dns://{mdp['metadata']['name']}.{ns}.svc.cluster.local.:{ports.get('mdp')}"
wc = worker["spec"]["template"]["spec"]["containers"][0]
check(wanted in wc.get("args", []), f"the worker's args {wc.get('args')} do not name {wanted}")
for obj in objects.values():
    if obj["kind"] != "Namespace":
        check(obj["metadata"].get("namespace") == ns == kustomization["namespace"],
              f"{obj['kind']} {obj['metadata']['name']} is not in namespace {ns}")

# The broker reads the ConfigMap's file as it is (the command line moves
# both ports to free ones on loopback).
os.makedirs(scratch, exist_ok=True)
path = os.path.join(scratch, "broker.conf")
with open(path, "w") as f:
    f.write(conf)
log = os.path.join(scratch, "broker.log")
with open(log, "w") as out:
    proc = subprocess.Popen([broker, "--config", path, "--metrics", "127.0.0.1:0",
                             "tcp://127.0.0.1:*"], stdout=out, stderr=subprocess.STDOUT)
deadline = time.monotonic() + 10
text = ""
while time.monotonic() < deadline and proc.poll() is None:
    with open(log) as f:
        text = f.read()
    if "listening on" in text and "metrics on" in text:
        break
    time.sleep(0.05)
started = proc.poll() is None and "listening on" in text
proc.terminate()
proc.wait(10)
check(started and proc.returncode == 0,
      f"the broker did not start with the ConfigMap's config (exit {proc.returncode}):\n{text}")
sys.exit(report() or print(f"{len(objects)} objects checked") or 0)
