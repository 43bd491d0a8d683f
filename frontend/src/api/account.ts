import { api } from './client';

export interface VpnServer {
  id: string;
  name: string;
  countryCode: string;
  isActive: boolean;
}

export interface VpnConnection {
  connection_uri: string;
  server: { name: string };
}

export interface ReferralInfo {
  referral_link: string;
  referral_code: string;
  invited_count: number;
  bonus_days_earned: number;
  max_bonus_days?: number | null;
  bonus_days_per_referral?: number | null;
  bonus_by_plan?: { plan_id: string; plan_name: string; bonus_days: number }[] | null;
}

export interface SharedAccountInfo {
  in_shared_account: boolean;
  role?: string;
  seats_used?: number;
  seats_capacity?: number;
  owner_email?: string | null;
}

export interface Device {
  id: string;
  platform: string;
  is_current: boolean;
  last_seen?: string | null;
  created_at: string;
}

export interface DeviceList {
  devices: Device[];
  used: number;
  max: number;
}

export async function getServers(): Promise<VpnServer[]> {
  const res = await api.get<VpnServer[]>('/vpn/servers');
  return Array.isArray(res.data) ? res.data : [];
}

export async function getConnection(serverId: string): Promise<VpnConnection> {
  const res = await api.get<VpnConnection>('/vpn/config', { params: { server_id: serverId } });
  return res.data;
}

export async function getReferrals(): Promise<ReferralInfo> {
  return (await api.get<ReferralInfo>('/referrals/me')).data;
}

export async function getSharedAccount(): Promise<SharedAccountInfo> {
  return (await api.get<SharedAccountInfo>('/shared-accounts/me')).data;
}

export async function getDevices(): Promise<DeviceList> {
  return (await api.get<DeviceList>('/devices')).data;
}

export async function unbindDevice(id: string): Promise<void> {
  await api.delete(`/devices/${encodeURIComponent(id)}`);
}
