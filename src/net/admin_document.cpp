#include "net/admin_document.hpp"

namespace qv {
namespace {

// The hub appliance runs OpenWrt, so the script works through uci and the stock OpenWrt tools.
// Script conventions of the client: controls are found with GetControl(name); RemoteExec(command,
// callbackName) runs `command` on the server and later calls the named function with its output;
// AskText, AskConfirm, AskSecret, ShowMessage, SaveTextFile and SetAdminPassword are the client's
// own dialogs and requests.
constexpr std::string_view kDocument = R"XRC(<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.3.0.1">
  <object class="wxMenu" name="MainAdvancedMenu">
    <object class="wxMenuItem" name="menuUpdateFirmware">
      <label>Update Firmware...</label>
    </object>
    <object class="wxMenuItem" name="menuChangePassword">
      <label>Change Admin password...</label>
    </object>
    <object class="separator"/>
    <object class="wxMenuItem" name="menuRestoreDefaults">
      <label>Restore defaults</label>
    </object>
    <object class="wxMenuItem" name="menuToggleSsh">
      <label>Enable/Disable SSH</label>
    </object>
    <object class="wxMenuItem" name="menuSaveLog">
      <label>Save Server Log</label>
    </object>
    <object class="separator"/>
    <object class="wxMenuItem" name="menuReboot">
      <label>Reboot Server</label>
    </object>
  </object>
  <object class="wxDialog" name="mainDialog">
    <title>Nimbrel Configuration</title>
    <size>600,500</size>
    <centered>1</centered>
    <style>wxDEFAULT_DIALOG_STYLE|wxRESIZE_BORDER</style>
    <object class="wxBoxSizer">
      <orient>wxVERTICAL</orient>
      <object class="sizeritem">
        <flag>wxALL|wxEXPAND</flag>
        <border>8</border>
        <object class="wxStaticText" name="boardLabel">
          <label>Detecting hardware...</label>
        </object>
      </object>
      <object class="sizeritem">
        <flag>wxLEFT|wxRIGHT|wxEXPAND</flag>
        <border>8</border>
        <object class="wxBoxSizer">
          <orient>wxHORIZONTAL</orient>
          <object class="sizeritem">
            <flag>wxALIGN_CENTER_VERTICAL|wxRIGHT</flag>
            <border>6</border>
            <object class="wxStaticText" name="modeLabel">
              <label>This hub works</label>
            </object>
          </object>
          <object class="sizeritem">
            <option>1</option>
            <object class="wxChoice" name="modeChoice">
              <content>
                <item>standalone</item>
                <item>part of an existing network</item>
              </content>
              <selection>0</selection>
            </object>
          </object>
        </object>
      </object>
      <object class="sizeritem">
        <option>1</option>
        <flag>wxALL|wxEXPAND</flag>
        <border>8</border>
        <object class="wxSimplebook" name="modePages">
          <object class="simplebookpage">
            <object class="wxPanel" name="standalonePage">
              <object class="wxBoxSizer">
                <orient>wxVERTICAL</orient>
                <object class="sizeritem">
                  <flag>wxEXPAND|wxBOTTOM</flag>
                  <border>8</border>
                  <object class="wxStaticBoxSizer">
                    <label>Wireless network of the hub</label>
                    <orient>wxVERTICAL</orient>
                    <object class="sizeritem">
                      <flag>wxEXPAND</flag>
                      <object class="wxFlexGridSizer">
                        <cols>2</cols>
                        <vgap>4</vgap>
                        <hgap>8</hgap>
                        <growablecols>1</growablecols>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Network name (SSID)</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="apSsid"/>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Security</label></object>
                        </object>
                        <object class="sizeritem">
                          <object class="wxChoice" name="apEncryption">
                            <content>
                              <item>WPA2 personal</item>
                              <item>WPA2/WPA3 personal</item>
                              <item>open</item>
                            </content>
                            <selection>0</selection>
                          </object>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Key</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="apKey">
                            <style>wxTE_PASSWORD</style>
                          </object>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Channel</label></object>
                        </object>
                        <object class="sizeritem">
                          <object class="wxChoice" name="apChannel">
                            <content>
                              <item>auto</item>
                              <item>1</item>
                              <item>6</item>
                              <item>11</item>
                            </content>
                            <selection>0</selection>
                          </object>
                        </object>
                      </object>
                    </object>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxStaticBoxSizer">
                    <label>Wired network of the hub</label>
                    <orient>wxVERTICAL</orient>
                    <object class="sizeritem">
                      <flag>wxEXPAND</flag>
                      <object class="wxFlexGridSizer">
                        <cols>2</cols>
                        <vgap>4</vgap>
                        <hgap>8</hgap>
                        <growablecols>1</growablecols>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Hub address</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="apAddress"/>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Netmask</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="apNetmask"/>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label/></object>
                        </object>
                        <object class="sizeritem">
                          <object class="wxCheckBox" name="apDhcpServer">
                            <label>Hand out addresses to computers on this network (DHCP)</label>
                            <checked>1</checked>
                          </object>
                        </object>
                      </object>
                    </object>
                  </object>
                </object>
              </object>
            </object>
          </object>
          <object class="simplebookpage">
            <object class="wxPanel" name="clientPage">
              <object class="wxBoxSizer">
                <orient>wxVERTICAL</orient>
                <object class="sizeritem">
                  <flag>wxEXPAND|wxBOTTOM</flag>
                  <border>8</border>
                  <object class="wxStaticBoxSizer">
                    <label>Join a wireless network</label>
                    <orient>wxVERTICAL</orient>
                    <object class="sizeritem">
                      <object class="wxCheckBox" name="staEnabled">
                        <label>Connect to a wireless network</label>
                      </object>
                    </object>
                    <object class="sizeritem">
                      <flag>wxEXPAND</flag>
                      <object class="wxFlexGridSizer">
                        <cols>2</cols>
                        <vgap>4</vgap>
                        <hgap>8</hgap>
                        <growablecols>1</growablecols>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Network name (SSID)</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxComboBox" name="staSsid"/>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label/></object>
                        </object>
                        <object class="sizeritem">
                          <object class="wxButton" name="staScan">
                            <label>Search networks</label>
                          </object>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Key</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="staKey">
                            <style>wxTE_PASSWORD</style>
                          </object>
                        </object>
                      </object>
                    </object>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxStaticBoxSizer">
                    <label>Address on the network</label>
                    <orient>wxVERTICAL</orient>
                    <object class="sizeritem">
                      <object class="wxRadioBox" name="clientAddressing">
                        <content>
                          <item>obtain automatically (DHCP)</item>
                          <item>fixed address</item>
                        </content>
                        <selection>0</selection>
                        <dimension>1</dimension>
                      </object>
                    </object>
                    <object class="sizeritem">
                      <flag>wxEXPAND</flag>
                      <object class="wxFlexGridSizer">
                        <cols>2</cols>
                        <vgap>4</vgap>
                        <hgap>8</hgap>
                        <growablecols>1</growablecols>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Address</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="clientAddress"/>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Netmask</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="clientNetmask"/>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>Gateway</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="clientGateway"/>
                        </object>
                        <object class="sizeritem">
                          <object class="wxStaticText"><label>DNS server</label></object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxEXPAND</flag>
                          <object class="wxTextCtrl" name="clientDns"/>
                        </object>
                      </object>
                    </object>
                  </object>
                </object>
              </object>
            </object>
          </object>
        </object>
      </object>
      <object class="sizeritem">
        <flag>wxALL|wxEXPAND</flag>
        <border>8</border>
        <object class="wxBoxSizer">
          <orient>wxHORIZONTAL</orient>
          <object class="sizeritem">
            <object class="wxButton" name="advancedButton">
              <label>Advanced</label>
            </object>
          </object>
          <object class="spacer">
            <option>1</option>
          </object>
          <object class="sizeritem">
            <flag>wxRIGHT</flag>
            <border>6</border>
            <object class="wxButton" name="applyButton">
              <label>Apply</label>
              <default>1</default>
            </object>
          </object>
          <object class="sizeritem">
            <object class="wxButton" name="cancelButton">
              <label>Cancel</label>
            </object>
          </object>
        </object>
      </object>
    </object>
  </object>
  <object class="wxScript" name="script"><![CDATA[
// Configuration of the Nimbrel hub. Runs in the client; every change on the hub goes through
// RemoteExec, whose answer arrives later at the named function.

var board = { name: "unknown", radio: "radio0", wanDevice: "eth0", lanDevice: "eth0" };
var pending = 0;
var settings = {};

// One shell word, whatever the text holds.
function quote(text) {
  return "'" + String(text).split("'").join("'\\''") + "'";
}

function control(name) {
  return GetControl(name);
}

function busy(delta) {
  pending += delta;
  control("applyButton").Enable(pending == 0);
}

// "key: value" and "key\t: value" lines of /proc/cpuinfo as an object.
function parseCpuInfo(text) {
  var fields = {};
  var lines = text.split("\n");
  for (var i = 0; i < lines.length; i++) {
    var colon = lines[i].indexOf(":");
    if (colon < 0) continue;
    var key = lines[i].substring(0, colon).trim().toLowerCase();
    if (!(key in fields)) fields[key] = lines[i].substring(colon + 1).trim();
  }
  return fields;
}

// Raspberry Pi boards name themselves in "Model" (newer kernels) or only by their revision code.
var piRevisions = {
  "a02082": "Raspberry Pi 3 Model B", "a22082": "Raspberry Pi 3 Model B",
  "a020d3": "Raspberry Pi 3 Model B+", "9020e0": "Raspberry Pi 3 Model A+",
  "a03111": "Raspberry Pi 4 Model B", "b03111": "Raspberry Pi 4 Model B",
  "c03111": "Raspberry Pi 4 Model B", "d03114": "Raspberry Pi 4 Model B",
  "c04170": "Raspberry Pi 5", "d04170": "Raspberry Pi 5",
  "9000c1": "Raspberry Pi Zero W", "902120": "Raspberry Pi Zero 2 W"
};

// Travel routers report their model in "machine" (MIPS) or "model name" lines.
var travelRouters = [
  { match: "GL-AR150", name: "GL.iNet GL-AR150", radio: "radio0", wan: "eth0", lan: "eth1" },
  { match: "GL-AR300M", name: "GL.iNet GL-AR300M", radio: "radio0", wan: "eth0", lan: "eth1" },
  { match: "GL-AR750S", name: "GL.iNet GL-AR750S (Slate)", radio: "radio1", wan: "eth0.2", lan: "eth0.1" },
  { match: "GL-AR750", name: "GL.iNet GL-AR750 (Creta)", radio: "radio1", wan: "eth0.2", lan: "eth0.1" },
  { match: "GL-MT300N-V2", name: "GL.iNet GL-MT300N-V2 (Mango)", radio: "radio0", wan: "eth0.2", lan: "eth0.1" },
  { match: "GL-MT1300", name: "GL.iNet GL-MT1300 (Beryl)", radio: "radio1", wan: "eth0.2", lan: "eth0.1" }
];

function detectBoard(cpuinfo) {
  var f = parseCpuInfo(cpuinfo);
  var model = f["model"] || f["machine"] || f["model name"] || "";
  if (model.indexOf("Raspberry Pi") >= 0 || f["revision"] in piRevisions) {
    board.name = model.indexOf("Raspberry Pi") >= 0 ? model : piRevisions[f["revision"]];
    board.radio = "radio0";
    board.wanDevice = "wlan0";
    board.lanDevice = "eth0";
    return;
  }
  for (var i = 0; i < travelRouters.length; i++) {
    if (model.indexOf(travelRouters[i].match) >= 0) {
      board.name = travelRouters[i].name;
      board.radio = travelRouters[i].radio;
      board.wanDevice = travelRouters[i].wan;
      board.lanDevice = travelRouters[i].lan;
      return;
    }
  }
  if (model != "") board.name = model;
}

function onCpuInfo(output) {
  detectBoard(output);
  control("boardLabel").SetLabel("Hardware: " + board.name);
  RemoteExec("uci -q show network; uci -q show wireless; uci -q show dhcp.lan", "onSettings");
}

// "uci show" prints one "config.section.option='value'" line per option.
function parseUci(text) {
  var out = {};
  var lines = text.split("\n");
  for (var i = 0; i < lines.length; i++) {
    var eq = lines[i].indexOf("=");
    if (eq < 0) continue;
    var value = lines[i].substring(eq + 1);
    if (value.charAt(0) == "'") value = value.substring(1, value.length - 1);
    out[lines[i].substring(0, eq)] = value;
  }
  return out;
}

function setting(key, fallback) {
  return key in settings ? settings[key] : fallback;
}

function onSettings(output) {
  settings = parseUci(output);
  var joined = setting("wireless.sta.disabled", "1") == "0" || setting("network.lan.proto", "static") == "dhcp";
  control("modeChoice").SetSelection(joined ? 1 : 0);
  control("modePages").SetSelection(joined ? 1 : 0);

  control("apSsid").SetValue(setting("wireless.default_" + board.radio + ".ssid", "Nimbrel"));
  control("apKey").SetValue(setting("wireless.default_" + board.radio + ".key", ""));
  var enc = setting("wireless.default_" + board.radio + ".encryption", "psk2");
  control("apEncryption").SetSelection(enc == "none" ? 2 : (enc == "sae-mixed" ? 1 : 0));
  var channel = setting("wireless." + board.radio + ".channel", "auto");
  control("apChannel").SetStringSelection(channel);
  control("apAddress").SetValue(setting("network.lan.ipaddr", "192.168.8.1"));
  control("apNetmask").SetValue(setting("network.lan.netmask", "255.255.255.0"));
  control("apDhcpServer").SetValue(setting("dhcp.lan.ignore", "0") != "1");

  control("staEnabled").SetValue(setting("wireless.sta.disabled", "1") == "0");
  control("staSsid").SetValue(setting("wireless.sta.ssid", ""));
  control("staKey").SetValue(setting("wireless.sta.key", ""));
  var fixed = setting("network.lan.proto", "static") == "static" && joined;
  control("clientAddressing").SetSelection(fixed ? 1 : 0);
  control("clientAddress").SetValue(setting("network.lan.ipaddr", ""));
  control("clientNetmask").SetValue(setting("network.lan.netmask", "255.255.255.0"));
  control("clientGateway").SetValue(setting("network.lan.gateway", ""));
  control("clientDns").SetValue(setting("network.lan.dns", ""));
  onAddressingChanged();
  busy(-1);
}

function onDialogInit() {
  busy(1);
  RemoteExec("cat /proc/cpuinfo", "onCpuInfo");
}

function onModeChanged() {
  control("modePages").SetSelection(control("modeChoice").GetSelection());
}

function onAddressingChanged() {
  var fixed = control("clientAddressing").GetSelection() == 1;
  control("clientAddress").Enable(fixed);
  control("clientNetmask").Enable(fixed);
  control("clientGateway").Enable(fixed);
  control("clientDns").Enable(fixed);
}

function onScan() {
  busy(1);
  RemoteExec("iwinfo " + quote("wlan0") + " scan 2>/dev/null | sed -n 's/^.*ESSID: \"\\(.*\\)\"$/\\1/p'", "onScanResult");
}

function onScanResult(output) {
  var box = control("staSsid");
  var names = output.split("\n");
  box.Clear();
  for (var i = 0; i < names.length; i++) if (names[i] != "") box.Append(names[i]);
  busy(-1);
}

function uciSet(key, value) {
  return "uci set " + quote(key + "=" + value) + "; ";
}

function validAddress(text) {
  var parts = text.split(".");
  if (parts.length != 4) return false;
  for (var i = 0; i < 4; i++) {
    var n = parseInt(parts[i], 10);
    if (isNaN(n) || n < 0 || n > 255 || String(n) != parts[i]) return false;
  }
  return true;
}

function onApply() {
  var cmd = "";
  var ap = "wireless.default_" + board.radio;
  if (control("modeChoice").GetSelection() == 0) {
    var address = control("apAddress").GetValue();
    if (!validAddress(address) || !validAddress(control("apNetmask").GetValue())) {
      ShowMessage("Please enter the hub address and netmask as four numbers, e.g. 192.168.8.1.");
      return;
    }
    var encryption = ["psk2", "sae-mixed", "none"][control("apEncryption").GetSelection()];
    if (encryption != "none" && control("apKey").GetValue().length < 8) {
      ShowMessage("The wireless key needs at least 8 characters.");
      return;
    }
    cmd += uciSet(ap + ".ssid", control("apSsid").GetValue());
    cmd += uciSet(ap + ".encryption", encryption);
    cmd += uciSet(ap + ".key", control("apKey").GetValue());
    cmd += uciSet(ap + ".disabled", "0");
    cmd += uciSet("wireless." + board.radio + ".channel", control("apChannel").GetStringSelection());
    cmd += uciSet("wireless.sta.disabled", "1");
    cmd += uciSet("network.lan.proto", "static");
    cmd += uciSet("network.lan.ipaddr", address);
    cmd += uciSet("network.lan.netmask", control("apNetmask").GetValue());
    cmd += uciSet("dhcp.lan.ignore", control("apDhcpServer").GetValue() ? "0" : "1");
  } else {
    var wireless = control("staEnabled").GetValue();
    cmd += uciSet("wireless.sta", "wifi-iface");
    cmd += uciSet("wireless.sta.device", board.radio);
    cmd += uciSet("wireless.sta.mode", "sta");
    cmd += uciSet("wireless.sta.network", "lan");
    cmd += uciSet("wireless.sta.ssid", control("staSsid").GetValue());
    cmd += uciSet("wireless.sta.encryption", control("staKey").GetValue() == "" ? "none" : "psk2");
    cmd += uciSet("wireless.sta.key", control("staKey").GetValue());
    cmd += uciSet("wireless.sta.disabled", wireless ? "0" : "1");
    cmd += uciSet(ap + ".disabled", wireless ? "1" : "0");
    cmd += uciSet("dhcp.lan.ignore", "1");
    if (control("clientAddressing").GetSelection() == 0) {
      cmd += uciSet("network.lan.proto", "dhcp");
      cmd += "uci -q delete network.lan.ipaddr; uci -q delete network.lan.gateway; uci -q delete network.lan.dns; ";
    } else {
      var fixedAddress = control("clientAddress").GetValue();
      if (!validAddress(fixedAddress) || !validAddress(control("clientGateway").GetValue())) {
        ShowMessage("Please enter the address and the gateway as four numbers each.");
        return;
      }
      cmd += uciSet("network.lan.proto", "static");
      cmd += uciSet("network.lan.ipaddr", fixedAddress);
      cmd += uciSet("network.lan.netmask", control("clientNetmask").GetValue());
      cmd += uciSet("network.lan.gateway", control("clientGateway").GetValue());
      cmd += uciSet("network.lan.dns", control("clientDns").GetValue());
    }
  }
  cmd += "uci commit network; uci commit wireless; uci commit dhcp; ";
  // Reload in the background: the hub may change its address and drop this connection.
  cmd += "(sleep 2; /etc/init.d/network reload; wifi reload; /etc/init.d/dnsmasq reload) >/dev/null 2>&1 & echo ok";
  busy(1);
  RemoteExec(cmd, "onApplied");
}

function onApplied(output) {
  busy(-1);
  if (output.indexOf("ok") < 0) {
    ShowMessage("The hub did not accept the settings:\n" + output);
    return;
  }
  ShowMessage("The settings are saved. The hub restarts its network now; if its address changed, reconnect to it.");
  CloseDialog("mainDialog");
}

function onCancel() {
  CloseDialog("mainDialog");
}

function onAdvanced() {
  PopupMenu("MainAdvancedMenu", "advancedButton");
}

function onUpdateFirmware() {
  var url = AskText("Update Firmware", "Address (http or https) of the firmware image:");
  if (!url) return;
  busy(1);
  RemoteExec("cd /tmp && rm -f firmware.bin && wget -q -O firmware.bin " + quote(url) +
             " && sysupgrade -T firmware.bin && echo verified", "onFirmwareChecked");
}

function onFirmwareChecked(output) {
  busy(-1);
  if (output.indexOf("verified") < 0) {
    ShowMessage("The image could not be downloaded or is not meant for this hub (" + board.name + ").\n" + output);
    return;
  }
  if (!AskConfirm("The image is valid. Install it now? The hub restarts and keeps its settings.")) return;
  RemoteExec("(sleep 1; sysupgrade /tmp/firmware.bin) >/dev/null 2>&1 & echo started", "onRestarting");
}

function onChangePassword() {
  var first = AskSecret("Change Admin password", "New administration password (1 to 56 characters):");
  if (!first) return;
  var second = AskSecret("Change Admin password", "The same password again:");
  if (first != second) {
    ShowMessage("The two passwords differ; the password is unchanged.");
    return;
  }
  if (first.length > 56) {
    ShowMessage("The password may have at most 56 characters.");
    return;
  }
  SetAdminPassword(first);
}

function onRestoreDefaults() {
  if (!AskConfirm("Erase every setting of the hub and restart it with its factory settings?")) return;
  RemoteExec("(sleep 1; firstboot -y && reboot) >/dev/null 2>&1 & echo started", "onRestarting");
}

function onToggleSsh() {
  busy(1);
  RemoteExec("/etc/init.d/dropbear enabled && echo on || echo off", "onSshState");
}

function onSshState(output) {
  busy(-1);
  if (output.indexOf("on") == 0) {
    if (!AskConfirm("SSH access is on. Turn it off?")) return;
    RemoteExec("/etc/init.d/dropbear disable; /etc/init.d/dropbear stop; echo off", "onSshChanged");
  } else {
    if (!AskConfirm("SSH access is off. Turn it on?")) return;
    RemoteExec("/etc/init.d/dropbear enable; /etc/init.d/dropbear start; echo on", "onSshChanged");
  }
}

function onSshChanged(output) {
  ShowMessage(output.indexOf("on") == 0 ? "SSH access is now on." : "SSH access is now off.");
}

function onSaveLog() {
  busy(1);
  RemoteExec("logread; dmesg | tail -n 200", "onLog");
}

function onLog(output) {
  busy(-1);
  SaveTextFile("Save Server Log", "nimbrel-log.txt", output);
}

function onReboot() {
  if (!AskConfirm("Restart the hub now? Connected devices are unavailable until it is back.")) return;
  RemoteExec("(sleep 1; reboot) >/dev/null 2>&1 & echo started", "onRestarting");
}

function onRestarting(output) {
  ShowMessage("The hub is restarting. It will be back in about a minute.");
  CloseDialog("mainDialog");
}

Bind("mainDialog", "init", "onDialogInit");
Bind("modeChoice", "choice", "onModeChanged");
Bind("clientAddressing", "radiobox", "onAddressingChanged");
Bind("staScan", "button", "onScan");
Bind("applyButton", "button", "onApply");
Bind("cancelButton", "button", "onCancel");
Bind("advancedButton", "button", "onAdvanced");
Bind("menuUpdateFirmware", "menu", "onUpdateFirmware");
Bind("menuChangePassword", "menu", "onChangePassword");
Bind("menuRestoreDefaults", "menu", "onRestoreDefaults");
Bind("menuToggleSsh", "menu", "onToggleSsh");
Bind("menuSaveLog", "menu", "onSaveLog");
Bind("menuReboot", "menu", "onReboot");
]]></object>
</resource>
)XRC";

}  // namespace

std::string_view builtInAdminDocument() { return kDocument; }

}  // namespace qv
