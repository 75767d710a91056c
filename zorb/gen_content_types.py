#!/usr/bin/python3
"""Writes content_types.inc: the extension -> MIME type table of the object
storage client (zorb/content_type.cpp), in the table's order.

The types come from the rows fixed below, then from Debian's media-types list
(/etc/mime.types, package media-types), then from the few common
registrations it lacks; the rest fall back to application/octet-stream.
Extensions are matched as written (no case folding). Run it from this
directory after changing a list; its output is committed:

    ./gen_content_types.py > content_types.inc
"""

import sys

# The extensions, in the table's order.
EXTENSIONS = """
3gp 7z abw ai aif aifc aiff alc amr anx apk appcache art asc asf aso asx atom atomcat atomsrv au
avi awb axa axv b bak bat bcpio bib bin bmp boo book brf bsd c c++ c3d cab cac cache cap cascii cat
cbin cbr cbz cc cda cdf cdr cdt cdx cdy cef cer chm chrt cif class cls cmdf cml cod com cpa cpio
cpp cpt cr2 crl crt crw csd csf csh csm csml css csv ctab ctx cu cub cxf cxx d davmount dcm dcr
ddeb dif diff dir djv djvu dl dll dmg dms doc docm docx dot dotm dotx dv dvi dx dxr emb embl eml
eot eps eps2 eps3 epsf epsi erf es etx exe ez fb fbdoc fch fchk fig flac fli flv fm frame frm gal
gam gamin gan gau gcd gcf gcg gen gf gif gjc gjf gl gnumeric gpt gsf gsm gtar gz h h++ hdf hh hin
hpp hqx hs hta htc htm html hwp hxx ica ice ico ics icz ief iges igs iii info inp ins iso isp ist
istr jad jam jar java jdx jmz jng jnlp jp2 jpe jpeg jpf jpg jpg2 jpm jpx js json kar key kil kin
kml kmz kpr kpt ksp kwd kwt latex lha lhs lin lsf lsx ltx ly lyx lzh lzx m3g m3u m3u8 m4a maker man
mbox mcif mcm mdb me mesh mid midi mif mkv mm mmd mmf mml mmod mng moc mol mol2 moo mop mopcrt mov
movie mp2 mp3 mp4 mpc mpe mpeg mpega mpg mpga mph mpv ms msh msi mvb mxf mxu nb nbp nc nef nwc o
oda odb odc odf odg odi odm odp ods odt oga ogg ogv ogx old one onepkg onetmp onetoc2 opf opus orc
orf otf otg oth otp ots ott oza p p7r pac pas pat patch pbm pcap pcf pcf.Z pcx pdb pdf pfa pfb pfr
pgm pgn pgp php php3 php3p php4 php5 phps pht phtml pk pl pls pm png pnm pot potm potx ppam ppm pps
ppsm ppsx ppt pptm pptx prf prt ps psd py pyc pyo qgs qt qtl ra ram rar ras rb rd rdf rdp rgb rhtml
rm roff ros rpm rss rtf rtx rxn scala sce sci sco scr sct sd sd2 sda sdc sdd sds sdw ser sfd sfv
sgf sgl sh shar shp shtml shx sid sig sik silo sis sisx sit sitx skd skm skp skt sldm sldx smi smil
snd spc spl spx sql src srt stc std sti stw sty sv4cpio sv4crc svg svgz sw swf swfl sxc sxd sxg sxi
sxm sxw t tar taz tcl tex texi texinfo text tgf tgz thmx tif tiff tk tm torrent tr ts tsp tsv ttf
ttl txt uls ustar val vcard vcd vcf vcs vmd vms vrm vrml vsd vss vst vsw wad wasm wav wax wbmp
wbxml webm webp wk wm wma wmd wml wmlc wmls wmlsc wmv wmx wmz woff wp5 wpd wrl wsc wvx wz x3d x3db
x3dv xbm xcf xcos xht xhtml xlam xlb xls xlsb xlsm xlsx xlt xltm xltx xml xpi xpm xsd xsl xslt xspf
xtel xul xwd xyz xz zip 323 aab aam aas acx als amc ani asd asn asp asr avb axs bas bld bld2 bpk
bz2 cal ccn cco cgi cgm chat clp cmx co conf crd cur dcx der dhtml dtd dwf dwg dxf ebk epub eri esl
etc evm evy fh4 fh5 fhc fif flr fpx fvi gca gdb gps gram grxml hdm hdml hlp hts htt ifb ifm ifs imy
ips ipx it itz ivr j2k jfif jpz jwc kjx lcc lcl lcr lgh lml lmlpack log m13 m14 m15 m3url m4b m4p
m4u m4v ma1 ma2 ma3 ma5 mac map mathml mbd mct mdz mel mht mhtml mi mil mio mny mocha mod mof mpa
mpg4 mpn mpp mps mpv2 mrl mrm msg mts mtx mtz mzv nar nbmp ndb ndwn nif nmz nokia-op-logo npx nsnd
nva nws oom p10 p12 p7b p7c p7m p7s pae pan pct pda pfx pic pict pko pma pmc pmd pml pmr pmw pnt
pntg pnz pqf pqi prc prop proxy ptlk pub pvx qcp qti qtif r3t rc rf rlf rmf rmi rmm rmvb rnx rp rt
rte rtg rv rwc s3m s3z sca scd sdf sdp sea setpay setreg sgm sgml shtm shw si6 si7 si9 slc smd smp
smz so spr sprite spt sst stk stl stm svf svh svr tad talk tbp tbt thm tki tkined toc toy trk trm
tsi ttz ult uu uue vdo vib viv vivo vmf vmi vox vqe vqf vql vre vrt vrw vts vxml wcm wdb web wi wis
wks wmf wmlscript wpng wps wpt wri wrz ws wv wxl x-gzip xaf xar xdm xdma xdw xhtm xla xlc xll xlm
xlw xm xmz xof xsit yz1 z zac
""".split()

# Rows whose types callers rely on (some differ from the media-types list).
FIXED = {
    "txt": "text/plain", "log": "text/plain", "text": "text/plain",
    "json": "application/json",
    "htm": "text/html", "html": "text/html",
    "jpg": "image/jpeg", "jpeg": "image/jpeg", "jpe": "image/jpeg",
    "png": "image/png", "pdf": "application/pdf", "zip": "application/zip",
    "gz": "application/gzip", "7z": "application/x-7z-compressed",
    "mp4": "video/mp4", "m4a": "audio/mpeg", "mp3": "audio/mpeg",
    "ts": "video/MP2T", "key": "application/pgp-keys", "bmp": "image/x-ms-bmp",
    "bin": "application/octet-stream", "dmg": "application/x-apple-diskimage",
    "docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "xlsx": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "pptx": "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "t": "application/x-troff", "z": "application/x-compress", "x-gzip": "application/x-gzip",
    "nokia-op-logo": "image/vnd.nok-oplogo-color",
    # Sent as they stand, leading "#" included.
    "php": "#application/x-httpd-php", "pht": "#application/x-httpd-php",
    "phtml": "#application/x-httpd-php", "php3": "#application/x-httpd-php3",
    "php3p": "#application/x-httpd-php3-preprocessed", "php4": "#application/x-httpd-php4",
    "php5": "#application/x-httpd-php5", "phps": "#application/x-httpd-php-source",
    "rhtml": "#application/x-httpd-eruby",
}

# Common registrations that the media-types list does not carry.
EXTRA = {
    "bz2": "application/x-bzip2", "epub": "application/epub+zip", "mkv": "video/x-matroska",
    "m4v": "video/x-m4v", "rmvb": "application/vnd.rn-realmedia-vbr", "wasm": "application/wasm",
    "dwg": "image/vnd.dwg", "dxf": "image/vnd.dxf", "conf": "text/plain", "dtd": "application/xml-dtd",
    "der": "application/x-x509-ca-cert", "p12": "application/x-pkcs12", "pfx": "application/x-pkcs12",
    "p7b": "application/x-pkcs7-certificates", "p7c": "application/pkcs7-mime",
    "p7m": "application/pkcs7-mime", "p7s": "application/pkcs7-signature", "p10": "application/pkcs10",
    "cgm": "image/cgm", "cur": "image/x-icon", "ani": "application/x-navi-animation",
    "mht": "message/rfc822", "mhtml": "message/rfc822", "msg": "application/vnd.ms-outlook",
    "mpp": "application/vnd.ms-project", "wmf": "application/x-msmetafile", "wps": "application/vnd.ms-works",
    "wri": "application/x-mswrite", "xla": "application/vnd.ms-excel", "xlc": "application/vnd.ms-excel",
    "xlm": "application/vnd.ms-excel", "xlw": "application/vnd.ms-excel", "hlp": "application/winhlp",
    "it": "audio/x-it", "s3m": "audio/s3m", "xm": "audio/xm", "mod": "audio/mod", "m4b": "audio/mp4",
    "m4p": "audio/mp4", "mpa": "video/mpeg", "mpv2": "video/mpeg", "mts": "video/MP2T",
    "sgm": "text/sgml", "sgml": "text/sgml", "uu": "text/x-uuencode", "uue": "text/x-uuencode",
    "vxml": "application/voicexml+xml", "grxml": "application/srgs+xml", "mathml": "application/mathml+xml",
    "dhtml": "text/html", "xhtm": "application/xhtml+xml", "shtm": "text/html", "stl": "model/stl",
    "asp": "text/asp", "bas": "text/plain", "cgi": "application/x-httpd-cgi",
    "jfif": "image/jpeg", "j2k": "image/jp2", "pct": "image/x-pict", "pic": "image/x-pict",
    "pict": "image/x-pict", "pntg": "image/x-macpaint", "qtif": "image/x-quicktime", "qti": "image/x-quicktime",
    "ifb": "text/calendar", "wv": "audio/x-wavpack", "dcx": "image/x-dcx", "fpx": "image/vnd.fpx",
    "so": "application/x-sharedlib", "map": "application/json", "pub": "application/x-mspublisher",
    "toc": "application/x-cdrom-toc", "ws": "application/x-ws", "rc": "text/plain", "prop": "text/plain",
}

FALLBACK = "application/octet-stream"


def media_types(path="/etc/mime.types"):
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if len(line) < 2:
                continue
            for ext in line[1:]:
                table.setdefault(ext, line[0])
    return table


def main():
    if len(EXTENSIONS) != len(set(EXTENSIONS)):
        sys.exit("an extension occurs twice")
    known = media_types()
    out = sys.stdout
    out.write("// Generated by gen_content_types.py; do not edit.\n")
    out.write("// {extension, MIME type}, %d rows in the table's order.\n" % len(EXTENSIONS))
    for ext in EXTENSIONS:
        mime = FIXED.get(ext) or known.get(ext) or EXTRA.get(ext) or FALLBACK
        out.write('{"%s", "%s"},\n' % (ext, mime))


if __name__ == "__main__":
    main()
