"""ONVIF as a strict client speaks and reads it: signed SOAP envelopes, one
camera's ONVIF port, ptzd started with one ONVIF camera, pull points; ONVIF's
own schemas (the device, media, PTZ and events services' types from the WSDL
files in ONVIF_DIR, and this folder's stand-ins for the W3C and OASIS
schemas they import by URL); and the runner the ONVIF scripts share.

    schema = replies_schema(onvif_dir)    # xmlschema, every reply's element
    transport = LocalTransport(onvif_dir) # zeep, never reaching the network
"""
import argparse
import base64
import datetime
import hashlib
import http.client
import inspect
import os
import re
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from e2e_support import check, run_case_or_list  # noqa: E402
from ptzd_site import (DEADLINE, PRESETS, Site, line_table, onvif_port, site_config,  # noqa: E402
                       start_stops, write_secret)

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "schema")
XS = "http://www.w3.org/2001/XMLSchema"
WSDL = "http://schemas.xmlsoap.org/wsdl/"

# What the ONVIF files import by URL, and the stand-in each gets.
STAND_INS = {
    "http://www.w3.org/2005/05/xmlmime": "xmlmime.xsd",
    "http://www.w3.org/2003/05/soap-envelope": "soap-envelope.xsd",
    "http://docs.oasis-open.org/wsn/b-2": "b-2.xsd",
    "http://www.w3.org/2004/08/xop/include": "xop-include.xsd",
    "http://www.w3.org/2005/08/addressing": "ws-addr.xsd",
    "http://docs.oasis-open.org/wsn/t-1": "t-1.xsd",
}
SERVICES = ["ver10/device/wsdl/devicemgmt.wsdl", "ver10/media/wsdl/media.wsdl",
            "ver20/ptz/wsdl/ptz.wsdl", "ver10/events/wsdl/event.wsdl"]


def missing(onvif_dir):
    """Why the schemas cannot be read, or None."""
    for path in SERVICES + ["ver10/schema/onvif.xsd", "ver10/schema/common.xsd"]:
        if not os.path.isfile(os.path.join(onvif_dir, path)):
            return f"{os.path.join(onvif_dir, path)} is absent"
    return None


def _local(namespace, location, base):
    if namespace in STAND_INS:
        return os.path.join(HERE, STAND_INS[namespace])
    return os.path.normpath(os.path.join(os.path.dirname(base), location))


def _rewrite_imports(schema, base):
    for node in schema.iter(f"{{{XS}}}import"):
        location = node.get("schemaLocation")
        if location:
            node.set("schemaLocation", _local(node.get("namespace"), location, base))
    for node in schema.iter(f"{{{XS}}}include"):
        node.set("schemaLocation", _local(None, node.get("schemaLocation"), base))


def replies_schema(onvif_dir):
    """One schema holding every service's elements: a wrapper importing each
    WSDL's embedded schema, their URL imports pointed at the stand-ins."""
    import xmlschema
    from lxml import etree  # keeps the prefixes that QName values use
    work = tempfile.mkdtemp(prefix="onvif-schema-")
    imports = []
    for name in ["onvif.xsd", "common.xsd"]:
        base = os.path.join(onvif_dir, "ver10/schema", name)
        tree = etree.parse(base)
        _rewrite_imports(tree.getroot(), base)
        tree.write(os.path.join(work, name), xml_declaration=True, encoding="utf-8")
    onvif_xsd = os.path.join(work, "onvif.xsd")
    for path in SERVICES:
        base = os.path.join(onvif_dir, path)
        for n, schema in enumerate(etree.parse(base).getroot().iter(f"{{{XS}}}schema")):
            _rewrite_imports(schema, base)
            for node in schema.iter(f"{{{XS}}}import"):
                if node.get("namespace") == "http://www.onvif.org/ver10/schema":
                    node.set("schemaLocation", onvif_xsd)
            out = os.path.join(work, f"{os.path.basename(path)}.{n}.xsd")
            with open(out, "wb") as f:
                f.write(etree.tostring(schema, xml_declaration=True, encoding="utf-8"))
            imports.append((schema.get("targetNamespace"), out))
    wrapper = os.path.join(work, "replies.xsd")
    with open(wrapper, "w") as f:
        f.write(f'<xs:schema xmlns:xs="{XS}" targetNamespace="urn:ptzd:onvif-replies">\n')
        for namespace, location in imports + [(n, os.path.join(HERE, s))
                                              for n, s in STAND_INS.items()]:
            f.write(f'  <xs:import namespace="{namespace}" schemaLocation="{location}"/>\n')
        f.write("</xs:schema>\n")
    # XSD 1.1: ONVIF's types break 1.0's unique particle rule in places.
    return xmlschema.XMLSchema11(wrapper)


def local_transport(onvif_dir):
    """A zeep transport that reads the WSDLs from onvif_dir and every URL
    import from the stand-ins."""
    import zeep

    by_url = {
        "https://www.w3.org/2005/05/xmlmime": "xmlmime.xsd",
        "https://www.w3.org/2003/05/soap-envelope": "soap-envelope.xsd",
        "http://docs.oasis-open.org/wsn/b-2.xsd": "b-2.xsd",
        "https://www.w3.org/2004/08/xop/include": "xop-include.xsd",
        "http://www.w3.org/2005/08/addressing/ws-addr.xsd": "ws-addr.xsd",
        "http://docs.oasis-open.org/wsn/t-1.xsd": "t-1.xsd",
    }

    class LocalTransport(zeep.Transport):
        def load(self, url):
            # A stand-in's own imports come back resolved against its URL.
            name = by_url.get(url, os.path.basename(url))
            if name in STAND_INS.values():
                with open(os.path.join(HERE, name), "rb") as f:
                    return f.read()
            if url.startswith(("http:", "https:")):
                raise OSError(f"{url}: not read from the network")
            return super().load(url)

    return LocalTransport()


SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS = {
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa": "http://www.w3.org/2005/08/addressing",
}
USER, PASSWORD = "admin", "s3cret"
P = "<tptz:ProfileToken>profile</tptz:ProfileToken>"
SPEED = '<tptz:Speed><tt:PanTilt x="0.4" y="0.4"/></tptz:Speed>'


def created_now(offset=0):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset)
    return at.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def security_header(user=USER, password=PASSWORD, nonce=None, created=None):
    nonce = nonce if nonce is not None else os.urandom(16)
    created = created or created_now()
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode())
                              .digest()).decode()
    return (
        '<wsse:Security s:mustUnderstand="1" xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/'
        'oasis-200401-wss-wssecurity-secext-1.0.xsd" xmlns:wsu="http://docs.oasis-open.org/wss/'
        '2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken>'
        f"<wsse:Username>{user}</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
        "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
        f"{digest}</wsse:Password><wsse:Nonce>{base64.b64encode(nonce).decode()}</wsse:Nonce>"
        f"<wsu:Created>{created}</wsu:Created></wsse:UsernameToken></wsse:Security>")


def envelope(prefix, operation, inner="", header=""):
    declared = " ".join(f'xmlns:{p}="{u}"' for p, u in NS.items())
    return (f'<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="{SOAP}" {declared}>'
            f"<s:Header>{header}</s:Header><s:Body><{prefix}:{operation}>{inner}"
            f"</{prefix}:{operation}></s:Body></s:Envelope>")


class Device:
    """One camera's ONVIF port."""

    def __init__(self, port):
        self.port = port

    def post(self, text, path="/onvif/device_service", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        connection.request("POST", path, body=text.encode(),
                           headers={"Content-Type": "application/soap+xml", **(headers or {})})
        response = connection.getresponse()
        answer = response.status, response.read().decode(), dict(response.getheaders())
        connection.close()
        return answer

    def call(self, prefix, operation, inner="", signed=True, path="/onvif/device_service",
             **token):
        header = security_header(**token) if signed else ""
        status, body, _ = self.post(envelope(prefix, operation, inner, header), path)
        return status, body


def start(site, tcp_port=None, nofile=None):
    """ptzd with one ONVIF camera on a socat pair, or on a TCP device server
    at tcp_port: (gateway, sim, device); sim None for the TCP one. nofile:
    the open file limit ptzd runs under."""
    users = write_secret(os.path.join(site.work, "onvif-users"),
                         f"{USER}:{PASSWORD}\nviewer:other-secret\n")
    if tcp_port is None:
        a, b = site.pty_pair()
        sim = site.serial_sim(a)
        device = {"serial": b}
    else:
        sim = None
        device = {"tcp": tcp_port}
    gate = ("gate", 1, PRESETS, 'stream_uri = "rtsp://192.0.2.7/stream1"',
            'snapshot_uri = "http://192.0.2.7/still.jpg"')
    gateway = site.ptzd(site_config(line_table("roof", gate, **device), onvif=f'users = "{users}"'),
                        nofile=nofile)
    port = onvif_port(gateway, "gate")
    if sim is not None:
        start_stops(sim, [1])
    return gateway, sim, Device(port)


def body_element(text):
    from lxml import etree
    root = etree.fromstring(text.encode())
    check(root.tag == f"{{{SOAP}}}Envelope", f"not an envelope: {text[:200]}")
    body = root.find(f"{{{SOAP}}}Body")
    check(body is not None and len(body) == 1, f"one element in the body: {text[:300]}")
    return body[0]


def subscription_path(text):
    found = re.search(r"<wsa5:Address>http://[^/]+(/[^<]+)</wsa5:Address>", text)
    check(found, f"no subscription address: {text[:500]}")
    return found.group(1)


def notifications(text):
    """(topic, {item: value}) of each notification in a PullMessagesResponse."""
    from lxml import etree
    found = []
    for message in etree.fromstring(text.encode()).iter(f"{{{NS['wsnt']}}}NotificationMessage"):
        topic = message.find(f"{{{NS['wsnt']}}}Topic").text
        items = {i.get("Name"): i.get("Value") for i in message.iter(f"{{{NS['tt']}}}SimpleItem")}
        found.append((topic, items))
    return found


def puller(device):
    """A new subscription's pull(expect, what): pulls until a notification
    that expect accepts arrives, and returns the ones seen."""
    status, text = device.call("tev", "CreatePullPointSubscription")
    check(status == 200, f"subscribe: {status} {text}")
    path = subscription_path(text)

    def pull(expect, what):
        """Pulls until a notification matching expect arrives; the ones seen."""
        seen = []
        for _ in range(10):
            status, text = device.call("tev", "PullMessages", "<tev:Timeout>PT2S</tev:Timeout>"
                                       "<tev:MessageLimit>20</tev:MessageLimit>", path=path)
            check(status == 200, f"pull: {status} {text}")
            seen += notifications(text)
            if any(expect(topic, items) for topic, items in seen):
                return seen
        check(False, f"never saw {what}: {seen}")

    return path, pull


def zeep_client(device, onvif_dir, wsdl, binding, path):
    import zeep
    from zeep.wsse.username import UsernameToken
    client = zeep.Client(os.path.join(onvif_dir, wsdl), transport=local_transport(
        onvif_dir), settings=zeep.Settings(strict=True),
        wsse=UsernameToken(USER, PASSWORD, use_digest=True))
    service = client.create_service(binding, f"http://127.0.0.1:{device.port}/onvif/{path}")
    return client, service


def reads_schemas(case):
    """Whether case reads ONVIF's schemas: it takes onvif_dir."""
    return "onvif_dir" in inspect.signature(case).parameters


def why_skipped(case, onvif_dir):
    """Why case cannot run here, or None: the schemas and the modules that
    read them are needed only by the cases that take onvif_dir."""
    modules = ["lxml"]
    if reads_schemas(case):
        absent = missing(onvif_dir or "")
        if absent:
            return absent
        modules += ["xmlschema", "zeep"]
    for module in modules:
        try:
            __import__(module)
        except ImportError:
            return f"python module {module} is not installed ({sys.executable})"
    return None


def main(cases):
    """Runs one of cases' case_*: case(site), or case(site, onvif_dir) for
    one that reads the schemas; exits 77 (skipped) with the reason when what
    that case needs is absent."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--onvif", help="ONVIF's ver10 and ver20 folders")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    status = 0

    def run(case):
        nonlocal status
        absent = why_skipped(case, args.onvif)
        if absent:
            print(f"skipped: {absent}")
            status = 77
            return
        warnings.simplefilter("ignore")
        site = Site(args.bin)
        try:
            case(site, args.onvif) if reads_schemas(case) else case(site)
        finally:
            site.close()
        print(f"{args.case}: passed")

    run_case_or_list(cases, args, run)
    return status
