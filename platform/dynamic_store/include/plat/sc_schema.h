/*
 * Supplies the fixed text that callers join into store keys and look up inside stored
 * dictionaries, so every reader and writer spells them the same way. Each name is an inline
 * constexpr std::string_view bound to a string literal, so every translation unit that includes
 * the header shares one definition, and the views stay valid for the whole program. Domains end in
 * the colon that keyGrammarHolds in dynamic_store.cpp requires after its letters-and-digits
 * prefix. So "State:" + "/Network/Global/IPv4" forms a valid key: a domain followed by slash-led
 * components.
 */
#pragma once
// Names of the configuration store's domains, entities, properties and values, as the system's
// code and the state daemon spell them.

#include <string_view>

namespace plat {

// Domains.
inline constexpr std::string_view kSCDynamicStoreDomainState = "State:";
inline constexpr std::string_view kSCDynamicStoreDomainSetup = "Setup:";

// Path components and entities.
inline constexpr std::string_view kSCCompNetwork = "Network";
// Components become path segments, and the key grammar refuses empty segments and control bytes.
// These words use only letters, so encodeKey copies them into file names unchanged.
inline constexpr std::string_view kSCCompGlobal = "Global";
inline constexpr std::string_view kSCCompInterface = "Interface";
inline constexpr std::string_view kSCCompService = "Service";
inline constexpr std::string_view kSCEntNetIPv4 = "IPv4";
inline constexpr std::string_view kSCEntNetIPv6 = "IPv6";
inline constexpr std::string_view kSCEntNetDNS = "DNS";
inline constexpr std::string_view kSCEntNetProxies = "Proxies";
// Same text as kSCCompInterface, so a key built with either constant is identical.
inline constexpr std::string_view kSCEntNetInterface = "Interface";
inline constexpr std::string_view kSCEntNetAirPort = "AirPort";

// Properties.
inline constexpr std::string_view kSCPropNetInterfaces = "Interfaces";
// Only the C++ names of these two carry the DynamicStore prefix; the stored text is the plain
// word, like the other properties.
inline constexpr std::string_view kSCDynamicStorePropNetPrimaryInterface = "PrimaryInterface";
inline constexpr std::string_view kSCDynamicStorePropNetPrimaryService = "PrimaryService";
inline constexpr std::string_view kSCPropNetIPv4Router = "Router";
inline constexpr std::string_view kSCPropNetIPv4Addresses = "Addresses";
inline constexpr std::string_view kSCPropNetIPv4SubnetMasks = "SubnetMasks";
inline constexpr std::string_view kSCPropNetInterfaceDeviceName = "DeviceName";
inline constexpr std::string_view kSCPropNetInterfaceHardware = "Hardware";
inline constexpr std::string_view kSCPropNetInterfaceType = "Type";
inline constexpr std::string_view kSCPropNetInterfaceSubType = "SubType";
inline constexpr std::string_view kSCPropNetServiceOrder = "ServiceOrder";
inline constexpr std::string_view kSCPropNetIPv6ConfigMethod = "ConfigMethod";
inline constexpr std::string_view kSCPropNetDNSServerAddresses = "ServerAddresses";

// Properties of a service's Proxies entity. Enable flags and ports are integer numbers.
inline constexpr std::string_view kSCPropNetProxiesHTTPEnable = "HTTPEnable";
inline constexpr std::string_view kSCPropNetProxiesHTTPProxy = "HTTPProxy";
inline constexpr std::string_view kSCPropNetProxiesHTTPPort = "HTTPPort";
inline constexpr std::string_view kSCPropNetProxiesHTTPSEnable = "HTTPSEnable";
inline constexpr std::string_view kSCPropNetProxiesHTTPSProxy = "HTTPSProxy";
inline constexpr std::string_view kSCPropNetProxiesHTTPSPort = "HTTPSPort";
inline constexpr std::string_view kSCPropNetProxiesFTPEnable = "FTPEnable";
inline constexpr std::string_view kSCPropNetProxiesFTPProxy = "FTPProxy";
inline constexpr std::string_view kSCPropNetProxiesFTPPort = "FTPPort";
inline constexpr std::string_view kSCPropNetProxiesFTPPassive = "FTPPassive";
inline constexpr std::string_view kSCPropNetProxiesSOCKSEnable = "SOCKSEnable";
inline constexpr std::string_view kSCPropNetProxiesSOCKSProxy = "SOCKSProxy";
inline constexpr std::string_view kSCPropNetProxiesSOCKSPort = "SOCKSPort";
inline constexpr std::string_view kSCPropNetProxiesExceptionsList = "ExceptionsList";

// Values.
inline constexpr std::string_view kSCValNetInterfaceTypeEthernet = "Ethernet";
// Plain strings: the store keeps whatever Value a writer puts in, so a reader comparing against
// these constants must match them exactly.
inline constexpr std::string_view kSCValNetInterfaceTypePPP = "PPP";
inline constexpr std::string_view kSCValNetInterfaceTypeIPSec = "IPSec";
inline constexpr std::string_view kSCValNetInterfaceSubTypePPTP = "PPTP";
inline constexpr std::string_view kSCValNetInterfaceSubTypeL2TP = "L2TP";
inline constexpr std::string_view kSCValNetIPv6ConfigMethodLinkLocal = "LinkLocal";

}  // namespace plat
