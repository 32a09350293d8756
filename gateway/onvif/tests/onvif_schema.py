"""ONVIF's own schemas, as a strict client reads them: the device, media, PTZ
and events services' types from the WSDL files in ONVIF_DIR, and this
folder's stand-ins for the W3C and OASIS schemas they import by URL.

    schema = replies_schema(onvif_dir)    # xmlschema, every reply's element
    transport = LocalTransport(onvif_dir) # zeep, never reaching the network
"""
import os
import tempfile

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
