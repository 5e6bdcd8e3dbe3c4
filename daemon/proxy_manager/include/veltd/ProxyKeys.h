/*
 * String keys of a proxy settings dictionary. HTTP, HTTPS, FTP and SOCKS each have an enable flag,
 * a host key and a port key, and FTP adds a passive flag. A single exceptions list serves all four
 * protocols.
 */
#pragma once
// Property names of a network service's "Proxies" entity in the configuration store. Enable flags
// and ports are integer numbers.

namespace velt {

inline constexpr const char* kSCPropNetProxiesHTTPEnable = "HTTPEnable";
inline constexpr const char* kSCPropNetProxiesHTTPProxy = "HTTPProxy";
inline constexpr const char* kSCPropNetProxiesHTTPPort = "HTTPPort";
inline constexpr const char* kSCPropNetProxiesHTTPSEnable = "HTTPSEnable";
inline constexpr const char* kSCPropNetProxiesHTTPSProxy = "HTTPSProxy";
inline constexpr const char* kSCPropNetProxiesHTTPSPort = "HTTPSPort";
inline constexpr const char* kSCPropNetProxiesFTPEnable = "FTPEnable";
inline constexpr const char* kSCPropNetProxiesFTPProxy = "FTPProxy";
inline constexpr const char* kSCPropNetProxiesFTPPort = "FTPPort";
// FTPPassive belongs only to the FTP group; the other protocols have just enable, host and port.
inline constexpr const char* kSCPropNetProxiesFTPPassive = "FTPPassive";
inline constexpr const char* kSCPropNetProxiesSOCKSEnable = "SOCKSEnable";
inline constexpr const char* kSCPropNetProxiesSOCKSProxy = "SOCKSProxy";
inline constexpr const char* kSCPropNetProxiesSOCKSPort = "SOCKSPort";
inline constexpr const char* kSCPropNetProxiesExceptionsList = "ExceptionsList";

}  // namespace velt
