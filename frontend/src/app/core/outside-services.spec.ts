import { DEFAULT_OUTSIDE_SERVICES, readOutsideServices } from './outside-services';

describe('outside service addresses', () => {
  it.each([
    ['nothing published', undefined, 'https://kelo.ai'],
    ['a shell that names none', {}, 'https://kelo.ai'],
    ['a configured address, trailing slash dropped', { maker_web_base: 'http://127.0.0.1:4100/' }, 'http://127.0.0.1:4100'],
    ['an address that is no web address', { maker_web_base: 'javascript:alert(1)' }, 'https://kelo.ai'],
  ])('%s gives %j', (_name, published, base) => expect(readOutsideServices(published).makerWebBase).toBe(base));

  it('takes a client identifier as it is, but no address that is not a web address', () => {
    const s = readOutsideServices({ logo_client_id: 'abc', icon_origin: 'file:///etc' });
    expect(s.logoClientId).toBe('abc');
    expect(s.iconOrigin).toBe(DEFAULT_OUTSIDE_SERVICES.iconOrigin);
  });
});
