import { useEffect, useState } from 'react';
import { systemPlatform } from '../native';

/** The system the program runs on ("windows", "linux"); null until the native side has said. */
export function useSystemPlatform(): string | null {
  const [platform, setPlatform] = useState<string | null>(null);
  useEffect(() => {
    let shown = true;
    void systemPlatform().then((name) => {
      if (shown) setPlatform(name);
    });
    return () => {
      shown = false;
    };
  }, []);
  return platform;
}
